/*
 * libkeyweave: a small keymap compiler with an xkb_-style C interface.
 *
 * A context holds the include path and the log settings; keymaps are
 * compiled from RMLVO names (through a rules file) or from keymap text
 * (format 1), and can be written back as text that compiles again to the
 * same keymap. Every object is reference counted.
 */
#ifndef KEYWEAVE_KEYWEAVE_H
#define KEYWEAVE_KEYWEAVE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks each declaration as exported from the shared library with GCC/Clang default visibility, so
   the symbol stays visible even when the library is built with hidden visibility. */
#define KEYWEAVE_API __attribute__((visibility("default")))

/* All index types are 32-bit unsigned, so each *_INVALID marker below is the largest value its
   type can hold. */
typedef uint32_t xkb_keycode_t;
typedef uint32_t xkb_keysym_t;
typedef uint32_t xkb_layout_index_t;
typedef uint32_t xkb_level_index_t;
typedef uint32_t xkb_mod_index_t;
typedef uint32_t xkb_mod_mask_t;

/* 0xffffffff is UINT32_MAX, so these markers sit above every other keycode, layout or modifier
   index. */
#define XKB_KEYCODE_INVALID (0xffffffffu)
#define XKB_LAYOUT_INVALID (0xffffffffu)
#define XKB_MOD_INVALID (0xffffffffu)
#define XKB_KEY_NoSymbol 0x000000u
/* 0x1fffffff is 2^29 - 1, so a valid keysym leaves the top three bits of xkb_keysym_t clear. */
#define XKB_KEYSYM_MAX 0x1fffffffu

/* Opaque types: callers only ever hold pointers, obtained from the *_new* functions and released
   with the matching *_unref. */
struct xkb_context;
struct xkb_keymap;

/* The names record: any field may be null or empty for the default. */
struct xkb_rule_names {
    /* Names the rules file through which the other four names are turned into keymap sections. */
    const char *rules;
    const char *model;
    const char *layout;
    const char *variant;
    const char *options;
};

/* Bit flags that are combined with |; bit 0 is the only one defined. */
enum xkb_context_flags {
    XKB_CONTEXT_NO_FLAGS = 0,
    XKB_CONTEXT_NO_DEFAULT_INCLUDES = (1 << 0),
};

/* The values rise in steps of ten, from CRITICAL (10) to DEBUG (50). */
enum xkb_log_level {
    XKB_LOG_LEVEL_CRITICAL = 10,
    XKB_LOG_LEVEL_ERROR = 20,
    XKB_LOG_LEVEL_WARNING = 30,
    XKB_LOG_LEVEL_INFO = 40,
    XKB_LOG_LEVEL_DEBUG = 50,
};

/* Format 1 is the only one defined; the fuzz harness uses it both to read and to write keymap
   text. */
enum xkb_keymap_format {
    XKB_KEYMAP_FORMAT_TEXT_V1 = 1,
};

/* Only the no-flags value exists, so callers pass 0. */
enum xkb_keymap_compile_flags {
    XKB_KEYMAP_COMPILE_NO_FLAGS = 0,
};

enum xkb_keysym_flags {
    XKB_KEYSYM_NO_FLAGS = 0,
};

/* Contexts. */
KEYWEAVE_API struct xkb_context *xkb_context_new(enum xkb_context_flags flags);
KEYWEAVE_API struct xkb_context *xkb_context_ref(struct xkb_context *context);
KEYWEAVE_API void xkb_context_unref(struct xkb_context *context);
KEYWEAVE_API void xkb_context_set_log_level(struct xkb_context *context, enum xkb_log_level level);
KEYWEAVE_API enum xkb_log_level xkb_context_get_log_level(struct xkb_context *context);
KEYWEAVE_API void xkb_context_set_log_verbosity(struct xkb_context *context, int verbosity);
KEYWEAVE_API int xkb_context_get_log_verbosity(struct xkb_context *context);
/* The callback gets a printf-style format and its va_list; the fuzz harness installs one with an
   empty body to silence all logging. */
KEYWEAVE_API void xkb_context_set_log_fn(struct xkb_context *context,
                                         void (*log_fn)(struct xkb_context *context,
                                                        enum xkb_log_level level,
                                                        const char *format, va_list args));
/* Stores an opaque pointer with the context for the caller to read back later. */
KEYWEAVE_API void xkb_context_set_user_data(struct xkb_context *context, void *user_data);
KEYWEAVE_API void *xkb_context_get_user_data(struct xkb_context *context);

/* Include path: returns 1 when the directory was added, 0 otherwise. */
KEYWEAVE_API int xkb_context_include_path_append(struct xkb_context *context, const char *path);
KEYWEAVE_API int xkb_context_include_path_append_default(struct xkb_context *context);
KEYWEAVE_API void xkb_context_include_path_clear(struct xkb_context *context);
KEYWEAVE_API unsigned int xkb_context_num_include_paths(struct xkb_context *context);
KEYWEAVE_API const char *xkb_context_include_path_get(struct xkb_context *context, unsigned int index);

/* Keymaps. */
KEYWEAVE_API struct xkb_keymap *xkb_keymap_new_from_names(struct xkb_context *context,
                                                          const struct xkb_rule_names *names,
                                                          enum xkb_keymap_compile_flags flags);
KEYWEAVE_API struct xkb_keymap *xkb_keymap_new_from_file(struct xkb_context *context, FILE *file,
                                                         enum xkb_keymap_format format,
                                                         enum xkb_keymap_compile_flags flags);
/* Reads a NUL-terminated string; the fuzz harness passes the text from xkb_keymap_get_as_string
   here. */
KEYWEAVE_API struct xkb_keymap *xkb_keymap_new_from_string(struct xkb_context *context,
                                                           const char *string,
                                                           enum xkb_keymap_format format,
                                                           enum xkb_keymap_compile_flags flags);
/* Takes an explicit length, which lets the fuzz harness pass raw input that has no terminating
   NUL. */
KEYWEAVE_API struct xkb_keymap *xkb_keymap_new_from_buffer(struct xkb_context *context,
                                                           const char *buffer, size_t length,
                                                           enum xkb_keymap_format format,
                                                           enum xkb_keymap_compile_flags flags);
KEYWEAVE_API struct xkb_keymap *xkb_keymap_ref(struct xkb_keymap *keymap);
KEYWEAVE_API void xkb_keymap_unref(struct xkb_keymap *keymap);
/* The whole keymap as text; the caller releases it with free(). */
KEYWEAVE_API char *xkb_keymap_get_as_string(struct xkb_keymap *keymap, enum xkb_keymap_format format);

/* These two calls give the keycode range of the keymap. */
KEYWEAVE_API xkb_keycode_t xkb_keymap_min_keycode(struct xkb_keymap *keymap);
KEYWEAVE_API xkb_keycode_t xkb_keymap_max_keycode(struct xkb_keymap *keymap);
KEYWEAVE_API const char *xkb_keymap_key_get_name(struct xkb_keymap *keymap, xkb_keycode_t key);
KEYWEAVE_API xkb_keycode_t xkb_keymap_key_by_name(struct xkb_keymap *keymap, const char *name);
KEYWEAVE_API xkb_mod_index_t xkb_keymap_num_mods(struct xkb_keymap *keymap);
KEYWEAVE_API const char *xkb_keymap_mod_get_name(struct xkb_keymap *keymap, xkb_mod_index_t idx);
KEYWEAVE_API xkb_mod_index_t xkb_keymap_mod_get_index(struct xkb_keymap *keymap, const char *name);
KEYWEAVE_API xkb_layout_index_t xkb_keymap_num_layouts(struct xkb_keymap *keymap);
KEYWEAVE_API const char *xkb_keymap_layout_get_name(struct xkb_keymap *keymap, xkb_layout_index_t idx);
KEYWEAVE_API xkb_layout_index_t xkb_keymap_num_layouts_for_key(struct xkb_keymap *keymap, xkb_keycode_t key);
KEYWEAVE_API xkb_level_index_t xkb_keymap_num_levels_for_key(struct xkb_keymap *keymap, xkb_keycode_t key,
                                                             xkb_layout_index_t layout);
/* Returns an int and hands back the keysym array of one level through syms_out. */
KEYWEAVE_API int xkb_keymap_key_get_syms_by_level(struct xkb_keymap *keymap, xkb_keycode_t key,
                                                  xkb_layout_index_t layout, xkb_level_index_t level,
                                                  const xkb_keysym_t **syms_out);
/* Writes into the caller's masks_out array, whose capacity is masks_size. */
KEYWEAVE_API size_t xkb_keymap_key_get_mods_for_level(struct xkb_keymap *keymap, xkb_keycode_t key,
                                                      xkb_layout_index_t layout, xkb_level_index_t level,
                                                      xkb_mod_mask_t *masks_out, size_t masks_size);

/* Keysyms. */
KEYWEAVE_API int xkb_keysym_get_name(xkb_keysym_t keysym, char *buffer, size_t size);
/* Only XKB_KEYSYM_NO_FLAGS is defined for the flags argument. */
KEYWEAVE_API xkb_keysym_t xkb_keysym_from_name(const char *name, enum xkb_keysym_flags flags);
KEYWEAVE_API xkb_keysym_t xkb_utf32_to_keysym(uint32_t ucs);
KEYWEAVE_API uint32_t xkb_keysym_to_utf32(xkb_keysym_t keysym);

#ifdef __cplusplus
}
#endif

#endif
