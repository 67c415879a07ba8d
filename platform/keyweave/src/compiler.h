// Compiles parsed sections, following their includes, into a keymap.
#pragma once

#include <string>

#include "ast.h"

struct xkb_context;
struct xkb_keymap;

namespace keyweave {

// The four section sources of a keymap ("component names"): include
// strings such as "pc+us(intl)+ctrl(nocaps)".
struct Components {
    std::string keycodes, types, compat, symbols;
};

// Compiles a keymap whose sections are include statements naming the
// components. Null on error (the reason is in the context's log).
xkb_keymap *compile_components(xkb_context *ctx, const Components &components);

// Compiles the sections of a parsed xkb_keymap block read from file_name.
xkb_keymap *compile_keymap_file(xkb_context *ctx, const ParsedFile &file, const std::string &file_name);

} // namespace keyweave
