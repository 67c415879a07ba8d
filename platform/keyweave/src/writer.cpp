// Writes a compiled keymap as text (format 1). The text names every type
// and every group explicitly, so that it compiles again to the same keymap.
#include <algorithm>

#include "ast.h"
#include "keymap.h"

namespace keyweave {
namespace {

// Names the set bits of mask, bit i standing for km.mods[i], joined with "+", and 0 gives "none".
// With mods Shift, Lock, Control, mask 5 gives "Shift+Control". Bits at or past km.mods.size() add
// nothing.
std::string mask_text(const xkb_keymap &km, ModMask mask)
{
    if (mask == 0)
        return "none";
    std::string out;
    for (unsigned i = 0; i < km.mods.size(); i++)
        if (mask & (1u << i))
            out += (out.empty() ? "" : "+") + km.mods[i];
    return out;
}

void write_keycodes(const xkb_keymap &km, std::string &out)
{
    out += "xkb_keycodes " + quote_string(km.keycodes_name) + " {\n";
    out += "\tminimum = " + std::to_string(km.min_keycode) + ";\n";
    out += "\tmaximum = " + std::to_string(km.max_keycode) + ";\n";
    // A key's keycode is its position plus min_keycode. Keys without a name get no line but still
    // take up a position.
    for (size_t i = 0; i < km.keys.size(); i++)
        if (!km.keys[i].name.empty())
            out += "\t<" + km.keys[i].name + "> = " + std::to_string(km.min_keycode + i) + ";\n";
    // Indicators and aliases follow the keys, in the iteration order of their containers.
    for (const auto &[index, name] : km.indicators)
        out += "\tindicator " + std::to_string(index) + " = " + quote_string(name) + ";\n";
    for (const auto &[alias, real] : km.aliases)
        out += "\talias <" + alias + "> = <" + real + ">;\n";
    out += "};\n\n";
}

void write_types(const xkb_keymap &km, std::string &out)
{
    out += "xkb_types " + quote_string(km.types_name) + " {\n";
    // Indexes from kNumRealMods on are virtual modifiers. They are declared here, before any
    // type's masks name them.
    if (km.mods.size() > kNumRealMods) {
        out += "\tvirtual_modifiers ";
        for (size_t i = kNumRealMods; i < km.mods.size(); i++)
            out += (i > kNumRealMods ? "," : "") + km.mods[i];
        out += ";\n";
    }
    for (const KeyType &type : km.types) {
        out += "\n\ttype " + quote_string(type.name) + " {\n";
        out += "\t\tmodifiers = " + mask_text(km, type.mods) + ";\n";
        for (const TypeEntry &entry : type.entries) {
            // Levels are stored from 0 and written from 1, so entry.level 1 becomes Level2.
            out += "\t\tmap[" + mask_text(km, entry.mods) + "] = Level" + std::to_string(entry.level + 1) + ";\n";
            if (entry.preserve)
                out += "\t\tpreserve[" + mask_text(km, entry.mods) + "] = " + mask_text(km, entry.preserve) + ";\n";
        }
        // A level name is written when it is non-empty, and also for the level numbered num_levels
        // even when it is empty.
        for (size_t level = 0; level < type.level_names.size(); level++)
            if (!type.level_names[level].empty() || level + 1 == type.num_levels)
                out += "\t\tlevel_name[Level" + std::to_string(level + 1) + "] = " +
                       quote_string(type.level_names[level]) + ";\n";
        out += "\t};\n";
    }
    out += "};\n\n";
}

void write_compat(const xkb_keymap &km, std::string &out)
{
    out += "xkb_compatibility " + quote_string(km.compat_name) + " {\n";
    // Compat statements are kept as text and copied unchanged.
    for (const CompatStatement &st : km.compat)
        out += st.text;
    out += "};\n\n";
}

// No symbols give NoSymbol, one gives its name, and several give a braced list such as "{ c, d }".
std::string level_text(const std::vector<Keysym> &syms)
{
    if (syms.empty())
        return "NoSymbol";
    if (syms.size() == 1)
        return keysym_name(syms[0]);
    std::string out = "{ ";
    for (size_t i = 0; i < syms.size(); i++)
        out += (i ? ", " : "") + keysym_name(syms[i]);
    return out + " }";
}

void write_symbols(const xkb_keymap &km, std::string &out)
{
    out += "xkb_symbols " + quote_string(km.symbols_name) + " {\n";
    for (size_t g = 0; g < km.group_names.size(); g++)
        if (!km.group_names[g].empty())
            out += "\tname[Group" + std::to_string(g + 1) + "] = " + quote_string(km.group_names[g]) + ";\n";
    out += "\n";
    for (const Key &key : km.keys) {
        // Keys without a name or without groups are left out. Each written group names its type
        // explicitly, group.type being an index into km.types.
        if (key.name.empty() || key.groups.empty())
            continue;
        out += "\tkey <" + key.name + "> {";
        for (size_t g = 0; g < key.groups.size(); g++) {
            const KeyGroup &group = key.groups[g];
            std::string n = std::to_string(g + 1);
            out += (g ? ",\n\t\t" : "\n\t\t");
            out += "type[Group" + n + "] = " + quote_string(km.types[group.type].name) + ",\n\t\t";
            out += "symbols[Group" + n + "] = [ ";
            for (size_t l = 0; l < group.levels.size(); l++)
                out += (l ? ", " : "") + level_text(group.levels[l]);
            out += " ]";
        }
        out += "\n\t};\n";
    }
    // Only the real modifiers get a modifier_map: one statement per modifier that has keys,
    // listing them in keycode order.
    for (unsigned mod = 0; mod < kNumRealMods; mod++) {
        std::string entries;
        for (const Key &key : km.keys)
            if (key.modmap & (1u << mod))
                entries += (entries.empty() ? "" : ", ") + ("<" + key.name + ">");
        if (!entries.empty())
            out += "\tmodifier_map " + km.mods[mod] + " { " + entries + " };\n";
    }
    out += "};\n\n";
}

} // namespace

std::string write_keymap(const xkb_keymap &km)
{
    std::string out = "xkb_keymap {\n";
    write_keycodes(km, out);
    write_types(km, out);
    write_compat(km, out);
    write_symbols(km, out);
    out += "};\n";
    return out;
}

} // namespace keyweave
