// Contexts, include paths and logging.
#include "context.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace keyweave {
namespace {

// Maps a level onto a named severity by thresholds, treating a smaller value as more severe; a
// level between two named ones takes the more severe name, and anything above info is reported as
// debug.
const char *level_name(xkb_log_level level)
{
    if (level <= XKB_LOG_LEVEL_CRITICAL)
        return "critical";
    if (level <= XKB_LOG_LEVEL_ERROR)
        return "error";
    if (level <= XKB_LOG_LEVEL_WARNING)
        return "warning";
    if (level <= XKB_LOG_LEVEL_INFO)
        return "info";
    return "debug";
}

// The sink used when no log function is set; the format carries its own newline, as every message
// in these files does.
void stderr_log(xkb_context *, xkb_log_level level, const char *format, va_list args)
{
    std::fprintf(stderr, "keyweave: %s: ", level_name(level));
    std::vfprintf(stderr, format, args);
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The data directory relative to the directory this library was loaded
// from, so that an installed tree finds its own data wherever it lives.
std::string installed_data_dir()
{
    // dladdr resolves the address of a function defined in this library to the file it was loaded
    // from, so dli_fname names the library rather than the running program; failure yields an
    // empty string, which the caller treats as no installed directory.
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&default_include_paths), &info) == 0 || !info.dli_fname)
        return {};
    std::filesystem::path lib(info.dli_fname);
    // lexically_normal folds ".." components of the relative path without touching the disk.
    return (lib.parent_path() / KEYWEAVE_DATA_RELATIVE_TO_LIB).lexically_normal().string();
}

} // namespace

void log(xkb_context *ctx, xkb_log_level level, const char *format, ...)
{
    // Larger levels are less severe, so a message passes only when its level is at or below the
    // context's threshold; a null context drops everything.
    if (!ctx || level > ctx->log_level)
        return;
    va_list args;
    va_start(args, format);
    (ctx->log_fn ? ctx->log_fn : stderr_log)(ctx, level, format, args);
    va_end(args);
}

// KEYWEAVE_INCLUDE_PATH (colon-separated) replaces the defaults; otherwise
// the installed data directory, and the source data directory for
// programs run from the build tree.
std::vector<std::string> default_include_paths()
{
    std::vector<std::string> paths;
    // Entries are split on ':' and empty ones dropped, so "a::b:" gives a and b; if every entry is
    // empty the list is empty and no default is added.
    if (const char *env = std::getenv("KEYWEAVE_INCLUDE_PATH"); env && *env) {
        std::stringstream list(env);
        std::string dir;
        while (std::getline(list, dir, ':'))
            if (!dir.empty())
                paths.push_back(dir);
        return paths;
    }
    std::string installed = installed_data_dir();
    // The installed directory counts only if it holds a rules subdirectory; otherwise the source
    // directory is used without any check here.
    if (!installed.empty() && is_directory(installed + "/rules"))
        paths.push_back(installed);
    else
        paths.push_back(KEYWEAVE_SOURCE_DATA_DIR);
    return paths;
}

} // namespace keyweave

using keyweave::log;

extern "C" {

xkb_context *xkb_context_new(xkb_context_flags flags)
{
    // Allocation failure returns null instead of throwing across the C interface.
    auto *ctx = new (std::nothrow) xkb_context;
    if (!ctx)
        return nullptr;
    // KEYWEAVE_LOG_LEVEL holds a numeric level that replaces the error-level default for this
    // context.
    if (const char *level = std::getenv("KEYWEAVE_LOG_LEVEL"); level && *level)
        ctx->log_level = static_cast<xkb_log_level>(std::atoi(level));
    // Defaults are added only after the log level is set, so the messages each append writes
    // already obey that level.
    if (!(flags & XKB_CONTEXT_NO_DEFAULT_INCLUDES))
        xkb_context_include_path_append_default(ctx);
    return ctx;
}

xkb_context *xkb_context_ref(xkb_context *ctx)
{
    if (ctx)
        ctx->refcount++;
    return ctx;
}

void xkb_context_unref(xkb_context *ctx)
{
    // The context is destroyed when the last reference is dropped; xkb_keymap_unref also drops one
    // reference on the keymap's context.
    if (ctx && --ctx->refcount == 0)
        delete ctx;
}

void xkb_context_set_log_level(xkb_context *ctx, xkb_log_level level)
{
    ctx->log_level = level;
}

xkb_log_level xkb_context_get_log_level(xkb_context *ctx)
{
    return ctx->log_level;
}

void xkb_context_set_log_verbosity(xkb_context *ctx, int verbosity)
{
    ctx->log_verbosity = verbosity;
}

int xkb_context_get_log_verbosity(xkb_context *ctx)
{
    return ctx->log_verbosity;
}

void xkb_context_set_log_fn(xkb_context *ctx,
                            void (*log_fn)(xkb_context *, xkb_log_level, const char *, va_list))
{
    ctx->log_fn = log_fn;
}

void xkb_context_set_user_data(xkb_context *ctx, void *user_data)
{
    ctx->user_data = user_data;
}

void *xkb_context_get_user_data(xkb_context *ctx)
{
    return ctx ? ctx->user_data : nullptr;
}

int xkb_context_include_path_append(xkb_context *ctx, const char *path)
{
    // Only existing directories are accepted; a rejected path is logged at info level and leaves
    // the list unchanged. There is no duplicate check, so appending a directory twice lists it
    // twice.
    if (!path || !keyweave::is_directory(path)) {
        log(ctx, XKB_LOG_LEVEL_INFO, "include path \"%s\" is not a directory, not added\n",
            path ? path : "(null)");
        return 0;
    }
    ctx->include_paths.emplace_back(path);
    log(ctx, XKB_LOG_LEVEL_DEBUG, "include path added: %s\n", path);
    return 1;
}

int xkb_context_include_path_append_default(xkb_context *ctx)
{
    int added = 0;
    for (const auto &dir : keyweave::default_include_paths())
        added |= xkb_context_include_path_append(ctx, dir.c_str());
    return added;
}

void xkb_context_include_path_clear(xkb_context *ctx)
{
    ctx->include_paths.clear();
}

unsigned int xkb_context_num_include_paths(xkb_context *ctx)
{
    return static_cast<unsigned int>(ctx->include_paths.size());
}

const char *xkb_context_include_path_get(xkb_context *ctx, unsigned int index)
{
    // An index past the end yields null instead of failing.
    return index < ctx->include_paths.size() ? ctx->include_paths[index].c_str() : nullptr;
}

} // extern "C"
