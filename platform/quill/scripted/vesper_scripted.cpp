// Scripted portability layer: the object system and output streams of the
// real one, plus the script and trace helpers of the scripted pair.
#include "script.h"

#include <vesper/vesper.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The text after "key=" in QUILL_SCRIPT, or empty when the key is absent.
std::string script_text(const char *key)
{
    // Commas around the script and before the key make the first and last entries match like the
    // middle ones, and stop a key from matching the tail of a longer one: in
    // "launch=1,complete=none" the key complete yields none.
    const char *script = std::getenv("QUILL_SCRIPT");
    if (!script)
        return {};
    std::string all = std::string(",") + script + ",";
    std::string needle = std::string(",") + key + "=";
    size_t at = all.find(needle);
    if (at == std::string::npos)
        return {};
    at += needle.size();
    return all.substr(at, all.find(',', at) - at);
}

} // namespace

// Read during static initialisation, so the script must already be in the environment when the
// program starts.
bool vesper_uses_threads = vesper_script_value("threads", 0) != 0;

extern "C" long vesper_script_value(const char *key, long fallback)
{
    std::string text = script_text(key);
    // Base 0 accepts hexadecimal and octal too, so jobid=0x00070001 works; an empty value gives
    // the fallback.
    return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 0);
}

extern "C" int vesper_script_is_none(const char *key)
{
    return script_text(key) == "none";
}

extern "C" void vesper_script_trace(const char *format, ...)
{
    const char *path = std::getenv("QUILL_TRACE");
    if (!path)
        return;
    // Opened in append mode for each line and closed again, so every line is written out before
    // the call returns.
    FILE *trace = std::fopen(path, "a");
    if (!trace)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(trace, format, args);
    va_end(args);
    std::fputc('\n', trace);
    std::fclose(trace);
}

extern "C" vesper_object_t *vesper_obj_new(const vesper_class_t *cls)
{
    auto *obj = static_cast<vesper_object_t *>(std::calloc(1, cls->cls_sizeof));
    obj->obj_class = cls;
    obj->obj_reference_count = 1;
    return obj;
}

extern "C" void vesper_obj_retain(vesper_object_t *obj)
{
    ++obj->obj_reference_count;
}

extern "C" bool vesper_obj_release(vesper_object_t *obj)
{
    // At zero the memory is freed without running any destructor.
    if (--obj->obj_reference_count > 0)
        return false;
    std::free(obj);
    return true;
}

extern "C" int vesper_output(int stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vesper_script_trace("vesper_output stream=%d text=%s", stream, text);
    size_t length = std::strlen(text);
    // A newline is added only when the text lacks one; text longer than the 1024-byte buffer is
    // cut.
    std::fprintf(stderr, "%s%s", text, length && text[length - 1] == '\n' ? "" : "\n");
    return static_cast<int>(length);
}
