// The public keymap interface: creation from names or text, the text
// form, and the queries on keys, layouts, levels and modifiers.
#include <cstdlib>
#include <cstring>
#include <new>

#include "compiler.h"
#include "context.h"
#include "keymap.h"
#include "parser.h"
#include "rules.h"

using namespace keyweave;

namespace {

// Only text format version 1 is accepted; any other value is logged as an error and makes the
// caller return null.
bool format_supported(xkb_context *ctx, xkb_keymap_format format)
{
    if (format == XKB_KEYMAP_FORMAT_TEXT_V1)
        return true;
    log(ctx, XKB_LOG_LEVEL_ERROR, "unsupported keymap format %d\n", static_cast<int>(format));
    return false;
}

// Parsing and compiling are chained so that a parse failure returns null before compiling; memory
// exhaustion in either step is caught here so no exception crosses the C interface.
xkb_keymap *from_text(xkb_context *ctx, std::string_view text, const char *file_name)
{
    try {
        auto parsed = parse_text(ctx, text, file_name);
        return parsed ? compile_keymap_file(ctx, *parsed, file_name) : nullptr;
    } catch (const std::bad_alloc &) {
        log(ctx, XKB_LOG_LEVEL_ERROR, "out of memory\n");
        return nullptr;
    }
}

// Returns null for a null keymap, a keycode without a named key, or a layout index past the key's
// own groups, so the per-key queries below need only one check.
const KeyGroup *key_group(xkb_keymap *km, xkb_keycode_t kc, xkb_layout_index_t layout)
{
    const Key *key = km ? km->key(kc) : nullptr;
    return key && layout < key->groups.size() ? &key->groups[layout] : nullptr;
}

} // namespace

extern "C" {

xkb_keymap *xkb_keymap_new_from_names(xkb_context *ctx, const xkb_rule_names *names, xkb_keymap_compile_flags)
{
    if (!ctx)
        return nullptr;
    try {
        // Missing rule names are filled from defaults first, then the rules turn the full names
        // into the four component include strings, which are compiled; a null from either stage
        // returns null.
        RuleNames full = names_with_defaults(ctx, names);
        auto components = resolve_rules(ctx, full);
        return components ? compile_components(ctx, *components) : nullptr;
    } catch (const std::bad_alloc &) {
        log(ctx, XKB_LOG_LEVEL_ERROR, "out of memory\n");
        return nullptr;
    }
}

xkb_keymap *xkb_keymap_new_from_buffer(xkb_context *ctx, const char *buffer, size_t length,
                                       xkb_keymap_format format, xkb_keymap_compile_flags)
{
    if (!ctx || !buffer || !format_supported(ctx, format))
        return nullptr;
    // A terminating NUL is allowed, as when a C string's size is passed.
    if (length > 0 && buffer[length - 1] == '\0')
        length--;
    // Passing length 4 for "abc" drops the NUL and parses three characters; only one trailing NUL
    // is removed, and an empty buffer stays empty.
    return from_text(ctx, std::string_view(buffer, length), "(input string)");
}

xkb_keymap *xkb_keymap_new_from_string(xkb_context *ctx, const char *string, xkb_keymap_format format,
                                       xkb_keymap_compile_flags flags)
{
    if (!string)
        return nullptr;
    return xkb_keymap_new_from_buffer(ctx, string, std::strlen(string), format, flags);
}

xkb_keymap *xkb_keymap_new_from_file(xkb_context *ctx, FILE *file, xkb_keymap_format format,
                                     xkb_keymap_compile_flags)
{
    if (!ctx || !file || !format_supported(ctx, format))
        return nullptr;
    std::string text;
    char chunk[4096];
    size_t n;
    // The file is read to its end in 4096-byte chunks; fread returns 0 both at end of file and on
    // error, so ferror afterwards tells the two apart.
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    if (std::ferror(file)) {
        log(ctx, XKB_LOG_LEVEL_ERROR, "cannot read the keymap file\n");
        return nullptr;
    }
    return from_text(ctx, text, "(input file)");
}

xkb_keymap *xkb_keymap_ref(xkb_keymap *km)
{
    if (km)
        km->refcount++;
    return km;
}

void xkb_keymap_unref(xkb_keymap *km)
{
    if (!km || --km->refcount > 0)
        return;
    // Dropping the last keymap reference also drops one reference on its context before the keymap
    // is freed.
    xkb_context_unref(km->ctx);
    delete km;
}

char *xkb_keymap_get_as_string(xkb_keymap *km, xkb_keymap_format format)
{
    if (!km || !format_supported(km->ctx, format))
        return nullptr;
    try {
        std::string text = write_keymap(*km);
        // The text is copied into malloc'd memory by strdup, so the caller releases it with free.
        return strdup(text.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

xkb_keycode_t xkb_keymap_min_keycode(xkb_keymap *km)
{
    return km->min_keycode;
}

xkb_keycode_t xkb_keymap_max_keycode(xkb_keymap *km)
{
    return km->max_keycode;
}

const char *xkb_keymap_key_get_name(xkb_keymap *km, xkb_keycode_t kc)
{
    // key() returns null for keycodes outside the range and for gaps without a named key, giving
    // null here.
    const Key *key = km->key(kc);
    return key ? key->name.c_str() : nullptr;
}

xkb_keycode_t xkb_keymap_key_by_name(xkb_keymap *km, const char *name)
{
    if (!name)
        return XKB_KEYCODE_INVALID;
    std::string wanted = name;
    // Aliases are applied in one pass in list order, so a chain resolves only when its links
    // appear in order: with (A,B) then (B,C), asking for A ends at C.
    for (const auto &[alias, real] : km->aliases)
        if (alias == wanted)
            wanted = real;
    // A linear search; a key's keycode is its index plus min_keycode, e.g. index 1 with
    // min_keycode 8 gives 9.
    for (size_t i = 0; i < km->keys.size(); i++)
        if (km->keys[i].name == wanted)
            return km->min_keycode + static_cast<xkb_keycode_t>(i);
    return XKB_KEYCODE_INVALID;
}

xkb_mod_index_t xkb_keymap_num_mods(xkb_keymap *km)
{
    return static_cast<xkb_mod_index_t>(km->mods.size());
}

const char *xkb_keymap_mod_get_name(xkb_keymap *km, xkb_mod_index_t idx)
{
    return idx < km->mods.size() ? km->mods[idx].c_str() : nullptr;
}

xkb_mod_index_t xkb_keymap_mod_get_index(xkb_keymap *km, const char *name)
{
    // A null name fails the loop condition at once and yields XKB_MOD_INVALID.
    for (size_t i = 0; name && i < km->mods.size(); i++)
        if (km->mods[i] == name)
            return static_cast<xkb_mod_index_t>(i);
    return XKB_MOD_INVALID;
}

xkb_layout_index_t xkb_keymap_num_layouts(xkb_keymap *km)
{
    return km->num_layouts;
}

const char *xkb_keymap_layout_get_name(xkb_keymap *km, xkb_layout_index_t idx)
{
    // Both an index past the names and a layout stored with an empty name give null.
    if (idx >= km->group_names.size() || km->group_names[idx].empty())
        return nullptr;
    return km->group_names[idx].c_str();
}

xkb_layout_index_t xkb_keymap_num_layouts_for_key(xkb_keymap *km, xkb_keycode_t kc)
{
    const Key *key = km->key(kc);
    return key ? static_cast<xkb_layout_index_t>(key->groups.size()) : 0;
}

xkb_level_index_t xkb_keymap_num_levels_for_key(xkb_keymap *km, xkb_keycode_t kc, xkb_layout_index_t layout)
{
    const KeyGroup *group = key_group(km, kc, layout);
    return group ? static_cast<xkb_level_index_t>(group->levels.size()) : 0;
}

int xkb_keymap_key_get_syms_by_level(xkb_keymap *km, xkb_keycode_t kc, xkb_layout_index_t layout,
                                     xkb_level_index_t level, const xkb_keysym_t **syms_out)
{
    const KeyGroup *group = key_group(km, kc, layout);
    // An empty level reports zero symbols with a null pointer, the same as a level that does not
    // exist.
    if (!group || level >= group->levels.size() || group->levels[level].empty()) {
        *syms_out = nullptr;
        return 0;
    }
    *syms_out = group->levels[level].data();
    return static_cast<int>(group->levels[level].size());
}

// The masks that select the level: the empty mask for the first level,
// then the type's map entries for the level, in the type's order.
size_t xkb_keymap_key_get_mods_for_level(xkb_keymap *km, xkb_keycode_t kc, xkb_layout_index_t layout,
                                         xkb_level_index_t level, xkb_mod_mask_t *masks_out, size_t masks_size)
{
    const KeyGroup *group = key_group(km, kc, layout);
    if (!group || level >= group->levels.size())
        return 0;
    const KeyType &type = km->types[group->type];
    size_t count = 0;
    bool explicit_empty = false;
    // Scans every entry of the type, whatever level it maps to, for one with an empty mask.
    for (const TypeEntry &entry : type.entries)
        explicit_empty |= entry.mods == 0;
    // Level 0 gets the implicit empty mask only when no entry spells one out, so an empty mask is
    // never listed twice; for a type mapping only Shift to level 1, level 0 yields [0] and level 1
    // yields [Shift].
    if (level == 0 && !explicit_empty && count < masks_size)
        masks_out[count++] = 0;
    for (const TypeEntry &entry : type.entries)
        if (entry.level == level && count < masks_size)
            masks_out[count++] = entry.mods;
    // At most masks_size masks are written and the number written is returned, so a short array
    // truncates the list without any error.
    return count;
}

} // extern "C"
