// The compiled keymap, as the public interface and the writer see it.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <keyweave/keyweave.h>

#include "keysyms.h"

namespace keyweave {

using ModMask = uint32_t;

constexpr unsigned kNumRealMods = 8;
constexpr unsigned kMaxMods = 32;
constexpr unsigned kMaxLayouts = 4;

struct TypeEntry {
    ModMask mods = 0;
    unsigned level = 0; // counted from 0
    ModMask preserve = 0;
};

struct KeyType {
    std::string name;
    ModMask mods = 0;
    unsigned num_levels = 1;
    std::vector<TypeEntry> entries;
    std::vector<std::string> level_names; // index = level; empty = unnamed
};

struct KeyGroup {
    unsigned type = 0;                        // index into Keymap::types
    std::vector<std::vector<Keysym>> levels;  // exactly the type's level count
};

struct Key {
    std::string name;      // empty for keycodes without a key
    std::vector<KeyGroup> groups;
    ModMask modmap = 0;    // real modifiers bound by modifier_map
};

// One kept statement of the compatibility section: its identity (for
// merging) and its canonical text.
struct CompatStatement {
    std::string identity;
    std::string text;
};

} // namespace keyweave

struct xkb_keymap {
    std::atomic<int> refcount{1};
    xkb_context *ctx = nullptr;

    std::string keycodes_name, types_name, compat_name, symbols_name;
    xkb_keycode_t min_keycode = 8, max_keycode = 255;
    std::vector<keyweave::Key> keys;                    // index = keycode - min_keycode
    std::vector<std::pair<std::string, std::string>> aliases; // alias, real name
    std::map<int, std::string> indicators;              // index from 1, name

    std::vector<std::string> mods;                      // real then virtual
    std::vector<keyweave::KeyType> types;
    std::vector<keyweave::CompatStatement> compat;
    std::vector<std::string> group_names;               // index = layout, empty = none
    unsigned num_layouts = 0;

    const keyweave::Key *key(xkb_keycode_t kc) const
    {
        if (kc < min_keycode || kc > max_keycode || kc - min_keycode >= keys.size())
            return nullptr;
        const keyweave::Key &k = keys[kc - min_keycode];
        return k.name.empty() ? nullptr : &k;
    }
};

namespace keyweave {
// The canonical text of a keymap (format 1).
std::string write_keymap(const xkb_keymap &keymap);
} // namespace keyweave
