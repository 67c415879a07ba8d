// Fuzz entry for the keymap text reader: any input must either compile or
// be rejected with a logged error, and a compiled keymap must write out
// and read back.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <keyweave/keyweave.h>

namespace {

void quiet_log(xkb_context *, xkb_log_level, const char *, va_list) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx)
        return 0;
    xkb_context_set_log_fn(ctx, quiet_log);
    xkb_keymap *keymap = xkb_keymap_new_from_buffer(ctx, reinterpret_cast<const char *>(data), size,
                                                    XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap) {
        char *text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (!text)
            abort();
        xkb_keymap *again = xkb_keymap_new_from_string(ctx, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!again)
            abort(); // the written form must always read back
        xkb_keymap_unref(again);
        free(text);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(ctx);
    return 0;
}
