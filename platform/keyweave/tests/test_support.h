// Helpers shared by the library tests: contexts that capture their log,
// and scratch include directories written from the test.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <keyweave/keyweave.h>

namespace keyweave_test {

inline void capture_log(xkb_context *ctx, xkb_log_level, const char *format, va_list args)
{
    auto *log = static_cast<std::string *>(xkb_context_get_user_data(ctx));
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    *log += line;
}

struct ContextDeleter {
    void operator()(xkb_context *ctx) const { xkb_context_unref(ctx); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap *km) const { xkb_keymap_unref(km); }
};
using Context = std::unique_ptr<xkb_context, ContextDeleter>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapDeleter>;

// A context whose messages (warnings and up) land in *log.
inline Context make_context(std::string *log, xkb_context_flags flags = XKB_CONTEXT_NO_FLAGS)
{
    Context ctx(xkb_context_new(flags));
    xkb_context_set_user_data(ctx.get(), log);
    xkb_context_set_log_fn(ctx.get(), capture_log);
    xkb_context_set_log_level(ctx.get(), XKB_LOG_LEVEL_WARNING);
    return ctx;
}

inline std::string as_string(xkb_keymap *km)
{
    char *text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// A temporary include directory, removed again at the end of the test.
class ScratchDir {
public:
    ScratchDir()
    {
        char templ[] = "/tmp/keyweave-test-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    void write(const std::string &relative, const std::string &text) const
    {
        auto file = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace keyweave_test
