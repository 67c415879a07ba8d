// Compiles the default keymap from names repeatedly and reports the mean
// time per compile (target: under 2 ms), plus the text round trip.
//   bench-keymap [iterations] [layout]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <keyweave/keyweave.h>

int main(int argc, char **argv)
{
    // std::atoi yields 0 for text that is not a number, so a count such as "abc" takes the usage
    // path below, as zero and negative counts do.
    int iterations = argc > 1 ? std::atoi(argv[1]) : 1000;
    const char *layout = argc > 2 ? argv[2] : nullptr;
    if (iterations <= 0) {
        std::fprintf(stderr, "usage: %s [iterations] [layout]\n", argv[0]);
        return 2;
    }
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx)
        return 1;
    // Only the layout field is filled; the null fields leave rules, model, variant and options to
    // the library's defaults, and a null layout means the default layout as well.
    xkb_rule_names names{nullptr, nullptr, layout, nullptr, nullptr};

    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    for (int i = 0; i < iterations; i++) {
        xkb_keymap *km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!km) {
            std::fprintf(stderr, "compile failed\n");
            return 1;
        }
        xkb_keymap_unref(km);
    }
    // Mean time per compile in milliseconds: 1000 runs taking 1500 ms in total give 1.5 ms.
    double names_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count() / iterations;

    // One keymap built from names is serialized once, so each pass of the second loop compiles the
    // same text.
    xkb_keymap *km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char *text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    start = clock::now();
    for (int i = 0; i < iterations; i++) {
        xkb_keymap *again = xkb_keymap_new_from_string(ctx, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!again) {
            std::fprintf(stderr, "text compile failed\n");
            return 1;
        }
        xkb_keymap_unref(again);
    }
    double text_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count() / iterations;

    std::printf("compile from names (%s): %d runs, %.3f ms per compile\n", layout ? layout : "default",
                iterations, names_ms);
    std::printf("compile from text (%zu bytes): %d runs, %.3f ms per compile\n", std::string_view(text).size(),
                iterations, text_ms);
    // The keymap text is released with std::free, as the library's string API expects.
    std::free(text);
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
    // Only the compile from names is judged against the 2 ms target; the text timing is printed
    // but never decides the exit status.
    return names_ms < 2.0 ? 0 : 1;
}
