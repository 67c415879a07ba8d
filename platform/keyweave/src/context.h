// The library context: include path, log settings and the log sink.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include <keyweave/keyweave.h>

struct xkb_context {
    int refcount = 1;
    std::vector<std::string> include_paths;
    xkb_log_level log_level = XKB_LOG_LEVEL_ERROR;
    int log_verbosity = 0;
    void (*log_fn)(xkb_context *, xkb_log_level, const char *, va_list) = nullptr;
    void *user_data = nullptr;
};

namespace keyweave {

// Sends one message through the context's log when its level is enabled.
void log(xkb_context *ctx, xkb_log_level level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The directories xkb_context_include_path_append_default adds.
std::vector<std::string> default_include_paths();

} // namespace keyweave
