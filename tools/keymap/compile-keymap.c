/*
 * weavecli-compile-keymap: compiles RMLVO names, or keymap text read from
 * standard input, into a full keymap and prints it.
 */
/* The context check below must abort in every build, NDEBUG or not. */
#undef NDEBUG
#include <assert.h>
#include <errno.h>
#include <getopt.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <keyweave/keyweave.h>

#include "output_check.h"

/* Bounds `includes`; --include and --include-defaults both use up a slot. The 64th is stored and
   the 65th gives status 2. */
#define MAX_INCLUDES 64
/* Stored in the include list in place of --include-defaults. main compares entries by strcmp, so
   an --include path spelled the same way also selects the default directories. */
#define DEFAULTS_MARKER "__defaults__"

/* Each of --rmlvo and --from-xkb overwrites `mode`, so the last one given wins; with neither,
   names are compiled. */
enum output_mode {
    MODE_COMPILE_NAMES,
    MODE_PRINT_RMLVO,
    MODE_COMPILE_STDIN,
};

static const char *DEFAULT_RULES = "evdev";
static const char *DEFAULT_MODEL = "pc105";
static const char *DEFAULT_LAYOUT = "us";
static const char *DEFAULT_VARIANT = NULL;
static const char *DEFAULT_OPTIONS = NULL;

/* Writes to standard output, even when it is called for a bad option, and names the program by
   argv[0]. */
static void usage(char **argv)
{
    printf("Usage: %s [OPTIONS]\n"
           "\n"
           "Compile the given RMLVO to a keymap and print it\n"
           "\n"
           "Options:\n"
           " --verbose\n"
           "    Enable verbose debugging output\n"
           " --rmlvo\n"
           "    Print the full RMLVO with the defaults filled in for missing elements\n"
           " --from-xkb\n"
           "    Load the XKB file from stdin, ignore RMLVO options.\n"
           " --include\n"
           "    Add the given path to the include path list. This option is\n"
           "    order-dependent, include paths given first are searched first.\n"
           "    If an include path is given, the default include path list is\n"
           "    not used. Use --include-defaults to add the default include\n"
           "    paths\n"
           " --include-defaults\n"
           "    Add the default set of include directories.\n"
           "    This option is order-dependent, include paths given first\n"
           "    are searched first.\n"
           "\n"
           "XKB-specific options:\n"
           " --rules <rules>\n"
           "    The XKB ruleset (default: '%s')\n"
           " --model <model>\n"
           "    The XKB model (default: '%s')\n"
           " --layout <layout>\n"
           "    The XKB layout (default: '%s')\n"
           " --variant <variant>\n"
           "    The XKB layout variant (default: '%s')\n"
           " --options <options>\n"
           "    The XKB options (default: '%s')\n"
           "\n",
           argv[0], DEFAULT_RULES, DEFAULT_MODEL, DEFAULT_LAYOUT,
           DEFAULT_VARIANT ? DEFAULT_VARIANT : "<none>",
           DEFAULT_OPTIONS ? DEFAULT_OPTIONS : "<none>");
}

/* The `names` strings and `includes` entries point into argv or at the literals above; nothing is
   copied. `includes` keeps command-line order, which becomes the search order. */
struct settings {
    struct xkb_rule_names names;
    const char *includes[MAX_INCLUDES];
    size_t num_includes;
    enum output_mode mode;
    bool verbose;
};

/* Returns 0 when the options are good, otherwise the exit status. */
static int parse_options(int argc, char **argv, struct settings *s)
{
    /* The values run from 0 upward, so they cannot collide with 'h' or with the '?' that
       getopt_long returns for errors. */
    enum options {
        OPT_VERBOSE,
        OPT_VERSION,
        OPT_INCLUDE,
        OPT_INCLUDE_DEFAULTS,
        OPT_RMLVO,
        OPT_FROM_XKB,
        OPT_RULES,
        OPT_MODEL,
        OPT_LAYOUT,
        OPT_VARIANT,
        OPT_OPTION,
    };
    static const struct option opts[] = {
        {"help", no_argument, 0, 'h'},
        {"verbose", no_argument, 0, OPT_VERBOSE},
        {"version", no_argument, 0, OPT_VERSION},
        {"rmlvo", no_argument, 0, OPT_RMLVO},
        {"from-xkb", no_argument, 0, OPT_FROM_XKB},
        {"include", required_argument, 0, OPT_INCLUDE},
        {"include-defaults", no_argument, 0, OPT_INCLUDE_DEFAULTS},
        {"rules", required_argument, 0, OPT_RULES},
        {"model", required_argument, 0, OPT_MODEL},
        {"layout", required_argument, 0, OPT_LAYOUT},
        {"variant", required_argument, 0, OPT_VARIANT},
        {"options", required_argument, 0, OPT_OPTION},
        {0, 0, 0, 0},
    };

    for (;;) {
        int option_index = 0;
        /* -h is the only short option; every other option is long and returns the `val` field of
           its `opts` entry. */
        int c = getopt_long(argc, argv, "h", opts, &option_index);
        if (c == -1)
            break;
        switch (c) {
        case 'h':
            usage(argv);
            /* The status goes through check_output, so a usage text that cannot be written ends
               with status 1. */
            exit(check_output(0));
        case OPT_VERSION:
            printf("weavecli-compile-keymap (korvan suite) %s\n", KORVAN_SUITE_VERSION);
            exit(check_output(0));
        case OPT_VERBOSE:
            s->verbose = true;
            break;
        case OPT_RMLVO:
            s->mode = MODE_PRINT_RMLVO;
            break;
        case OPT_FROM_XKB:
            s->mode = MODE_COMPILE_STDIN;
            break;
        case OPT_INCLUDE:
        case OPT_INCLUDE_DEFAULTS:
            /* Checking before storing keeps num_includes at or below MAX_INCLUDES. */
            if (s->num_includes >= MAX_INCLUDES) {
                fprintf(stderr, "error: too many includes\n");
                return 2;
            }
            s->includes[s->num_includes++] = c == OPT_INCLUDE ? optarg : DEFAULTS_MARKER;
            break;
        case OPT_RULES:
            s->names.rules = optarg;
            break;
        case OPT_MODEL:
            s->names.model = optarg;
            break;
        case OPT_LAYOUT:
            s->names.layout = optarg;
            break;
        case OPT_VARIANT:
            s->names.variant = optarg;
            break;
        case OPT_OPTION:
            s->names.options = optarg;
            break;
        /* Reached for an unknown option or a missing argument, which getopt_long reports as '?'.
           The usage goes to standard output and the status is 2. */
        default:
            usage(argv);
            return 2;
        }
    }
    return 0;
}

static int print_rmlvo(const struct xkb_rule_names *names)
{
    /* rules, model and layout are non-null here because main supplies defaults; variant and
       options may still be null. */
    printf("rules: \"%s\"\nmodel: \"%s\"\nlayout: \"%s\"\nvariant: \"%s\"\noptions: \"%s\"\n",
           names->rules, names->model, names->layout,
           names->variant ? names->variant : "",
           names->options ? names->options : "");
    return 0;
}

static int print_keymap(struct xkb_context *ctx, const struct xkb_rule_names *names)
{
    /* A failed compile returns 1 without printing a message here. */
    struct xkb_keymap *keymap = xkb_keymap_new_from_names(ctx, names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        return 1;
    char *text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    /* Adds a newline after the text. print_keymap_from_stdin uses fputs without one, so the two
       modes differ by one trailing byte. */
    printf("%s\n", text ? text : "");
    free(text);
    xkb_keymap_unref(keymap);
    return 0;
}

/* Copies standard input to a temporary file, which the library reads. */
static int print_keymap_from_stdin(struct xkb_context *ctx)
{
    /* All three resources start out null and `status` starts at 1, so every goto reaches the one
       cleanup with only what was acquired, and only the full path sets 0. */
    struct xkb_keymap *keymap = NULL;
    char *text = NULL;
    int status = 1;
    FILE *file = tmpfile();
    if (!file) {
        fprintf(stderr, "Failed to create tmpfile\n");
        goto out;
    }
    for (;;) {
        char buffer[4096];
        /* Copies in chunks of 4096 bytes. A read error stops the function before anything
           half-read reaches the library. */
        size_t len = fread(buffer, 1, sizeof(buffer), stdin);
        if (ferror(stdin)) {
            fprintf(stderr, "Failed to read from stdin\n");
            goto out;
        }
        /* A short fwrite count is treated as failure. */
        if (len > 0 && fwrite(buffer, 1, len, file) < len) {
            fprintf(stderr, "Failed to write to tmpfile\n");
            goto out;
        }
        /* The EOF test comes after the last partial chunk is written, so the final bytes are kept. */
        if (feof(stdin))
            break;
    }
    /* Rewinds the copy so the library parses it from the first byte. */
    fseek(file, 0, SEEK_SET);
    keymap = xkb_keymap_new_from_file(ctx, file, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        fprintf(stderr, "Couldn't create xkb keymap\n");
        goto out;
    }
    text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) {
        fprintf(stderr, "Couldn't get the keymap string\n");
        goto out;
    }
    fputs(text, stdout);
    status = 0;
out:
    if (file)
        fclose(file);
    xkb_keymap_unref(keymap);
    /* free(NULL) does nothing, so a `text` that was never obtained is fine here. */
    free(text);
    return status;
}

int main(int argc, char **argv)
{
    /* `layout` starts out null so main can tell whether one was given; rules and model get their
       defaults up front. */
    struct settings s = {
        .names = {.rules = DEFAULT_RULES, .model = DEFAULT_MODEL, .layout = NULL,
                  .variant = NULL, .options = NULL},
        .mode = MODE_COMPILE_NAMES,
    };

    /* Calling the program with no arguments at all gives the usage text and status 2, without
       going through check_output. */
    if (argc < 2) {
        usage(argv);
        return 2;
    }
    int status = parse_options(argc, argv, &s);
    if (status != 0)
        return status;

    /* An empty layout counts as none. For example, "--variant intl" alone ends with status 2
       before any output, while "--variant ''" is dropped and the default layout is used. */
    if (s.names.layout == NULL || s.names.layout[0] == '\0') {
        if (s.names.variant != NULL && s.names.variant[0] != '\0') {
            fprintf(stderr, "Error: a variant requires a layout\n");
            return 2;
        }
        s.names.variant = NULL;
        s.names.layout = DEFAULT_LAYOUT;
    }

    /* Without the library's default includes, the loop below builds the whole search list in
       command-line order. */
    struct xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    assert(ctx);

    if (s.verbose) {
        xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_DEBUG);
        xkb_context_set_log_verbosity(ctx, 10);
    }

    /* With no include options given, only the default directories are searched. */
    if (s.num_includes == 0)
        s.includes[s.num_includes++] = DEFAULTS_MARKER;
    for (size_t i = 0; i < s.num_includes; i++) {
        if (strcmp(s.includes[i], DEFAULTS_MARKER) == 0)
            xkb_context_include_path_append_default(ctx);
        else
            xkb_context_include_path_append(ctx, s.includes[i]);
    }

    /* --rmlvo still builds the context and include paths but never compiles a keymap. */
    switch (s.mode) {
    case MODE_PRINT_RMLVO:
        status = print_rmlvo(&s.names);
        break;
    case MODE_COMPILE_NAMES:
        status = print_keymap(ctx, &s.names);
        break;
    case MODE_COMPILE_STDIN:
        status = print_keymap_from_stdin(ctx);
        break;
    }

    xkb_context_unref(ctx);
    /* A status of 0 becomes 1 if standard output cannot be flushed. */
    return check_output(status);
}
