/*
 * weavecli-how-to-type: lists the keys, layouts, levels and modifier
 * combinations that type a given Unicode character.
 */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <keyweave/keyweave.h>

#include "output_check.h"

/* Works only on a true array, not on a pointer. */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* The caller picks the stream: standard output for --help, standard error for usage errors. */
static void usage(const char *argv0, FILE *fp)
{
    fprintf(fp, "Usage: %s [--rules <rules>] [--model <model>] [--layout <layout>] "
                "[--variant <variant>] [--options <options>] <unicode codepoint>\n",
            argv0);
}

/* Prints one row per modifier mask that selects the matching level. */
static void print_level(struct xkb_keymap *keymap, xkb_keycode_t keycode, const char *key_name,
                        xkb_layout_index_t layout, const char *layout_name, xkb_level_index_t level,
                        xkb_mod_index_t num_mods)
{
    /* The library is given room for at most 100 masks; `num_masks` is how many it filled. */
    xkb_mod_mask_t masks[100];
    size_t num_masks = xkb_keymap_key_get_mods_for_level(keymap, keycode, layout, level, masks,
                                                         ARRAY_SIZE(masks));
    for (size_t i = 0; i < num_masks; i++) {
        /* Layout and level are printed 1-based, in the column widths of the header printed in
           main. */
        printf("%-8u %-9s %-8u %-20s %-7u [ ", keycode, key_name, layout + 1, layout_name, level + 1);
        for (xkb_mod_index_t mod = 0; mod < num_mods; mod++) {
            /* Bit `mod` of the mask stands for modifier index `mod`, so names appear in index
               order, as in "[ Shift Lock LevelThree ]". */
            if (masks[i] & (1u << mod))
                printf("%s ", xkb_keymap_mod_get_name(keymap, mod));
        }
        printf("]\n");
    }
}

int main(int argc, char *argv[])
{
    /* Options that are not given stay null and are passed to the library that way. */
    const char *rules = NULL, *model = NULL, *layout_ = NULL, *variant = NULL, *options = NULL;
    int status = 1;
    struct xkb_context *ctx = NULL;
    struct xkb_keymap *keymap = NULL;
    enum options {
        OPT_RULES,
        OPT_MODEL,
        OPT_LAYOUT,
        OPT_VARIANT,
        OPT_OPTIONS,
        OPT_VERSION,
    };
    /* Unknown options and missing arguments fall to the default case, which prints the usage to
       standard error and exits with 2. */
    static struct option opts[] = {
        {"help", no_argument, 0, 'h'},
        {"rules", required_argument, 0, OPT_RULES},
        {"model", required_argument, 0, OPT_MODEL},
        {"layout", required_argument, 0, OPT_LAYOUT},
        {"variant", required_argument, 0, OPT_VARIANT},
        {"options", required_argument, 0, OPT_OPTIONS},
        {"version", no_argument, 0, OPT_VERSION},
        {0, 0, 0, 0},
    };

    for (;;) {
        int option_index = 0;
        int opt = getopt_long(argc, argv, "h", opts, &option_index);
        if (opt == -1)
            break;
        switch (opt) {
        case OPT_VERSION:
            printf("weavecli-how-to-type (korvan suite) %s\n", KORVAN_SUITE_VERSION);
            exit(check_output(0));
        case OPT_RULES:
            rules = optarg;
            break;
        case OPT_MODEL:
            model = optarg;
            break;
        case OPT_LAYOUT:
            layout_ = optarg;
            break;
        case OPT_VARIANT:
            variant = optarg;
            break;
        case OPT_OPTIONS:
            options = optarg;
            break;
        case 'h':
            usage(argv[0], stdout);
            exit(check_output(0));
        default:
            usage(argv[0], stderr);
            exit(2);
        }
    }
    /* Exactly one code point must remain after the options. */
    if (argc - optind != 1) {
        usage(argv[0], stderr);
        exit(2);
    }

    errno = 0;
    char *endp;
    /* Base 0 accepts "0x61", "0141" and "97" alike, and trailing text is ignored ("97abc" gives
       97). Rejected are input with no digits, overflow (errno set) and values above 0x10FFFF. A
       negative value such as -1 becomes huge when cast to unsigned long, so it is rejected by the
       same test. */
    long val = strtol(argv[optind], &endp, 0);
    if (errno != 0 || endp == argv[optind] || (unsigned long) val > 0x10FFFF) {
        usage(argv[0], stderr);
        exit(2);
    }
    uint32_t codepoint = (uint32_t) val;

    /* Code points with no keysym, such as 0 or 0xd800, end with status 1. */
    xkb_keysym_t keysym = xkb_utf32_to_keysym(codepoint);
    if (keysym == XKB_KEY_NoSymbol) {
        fprintf(stderr, "Failed to convert codepoint to keysym\n");
        goto err;
    }

    char name[200];
    /* A return at or above the buffer size means the name did not fit. */
    int ret = xkb_keysym_get_name(keysym, name, sizeof(name));
    if (ret < 0 || (size_t) ret >= sizeof(name)) {
        fprintf(stderr, "Failed to get name of keysym\n");
        goto err;
    }

    /* Unlike compile-keymap, this context keeps the library's default include paths. */
    ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx) {
        fprintf(stderr, "Failed to create XKB context\n");
        goto err;
    }

    struct xkb_rule_names names = {
        .rules = rules,
        .model = model,
        .layout = layout_,
        .variant = variant,
        .options = options,
    };
    keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        fprintf(stderr, "Failed to create XKB keymap\n");
        goto err;
    }

    printf("keysym: %s (%#x)\n", name, keysym);
    printf("%-8s %-9s %-8s %-20s %-7s %-s\n", "KEYCODE", "KEY NAME", "LAYOUT", "LAYOUT NAME", "LEVEL#",
           "MODIFIERS");

    xkb_keycode_t min_keycode = xkb_keymap_min_keycode(keymap);
    xkb_keycode_t max_keycode = xkb_keymap_max_keycode(keymap);
    xkb_mod_index_t num_mods = xkb_keymap_num_mods(keymap);
    /* Every keycode in the range is visited, and keys without a name are skipped. */
    for (xkb_keycode_t keycode = min_keycode; keycode <= max_keycode; keycode++) {
        const char *key_name = xkb_keymap_key_get_name(keymap, keycode);
        if (!key_name)
            continue;
        xkb_layout_index_t num_layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
        for (xkb_layout_index_t layout = 0; layout < num_layouts; layout++) {
            const char *layout_name = xkb_keymap_layout_get_name(keymap, layout);
            /* An unnamed layout still gets a row, shown as "?". */
            if (!layout_name)
                layout_name = "?";
            xkb_level_index_t num_levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
            for (xkb_level_index_t level = 0; level < num_levels; level++) {
                const xkb_keysym_t *syms;
                int num_syms = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms);
                /* Only levels that produce exactly this one keysym are listed. */
                if (num_syms != 1 || syms[0] != keysym)
                    continue;
                print_level(keymap, keycode, key_name, layout, layout_name, level, num_mods);
            }
        }
        if (keycode == max_keycode) /* a maximum of 0xffffffff must not wrap */
            break;
    }

    /* Finding no key is still success; the output is then just the two header lines. */
    status = 0;
err:
    /* Both may still be null when a failure jumped here early. */
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    /* A table that cannot be written turns the status 0 into 1. */
    return check_output(status);
}
