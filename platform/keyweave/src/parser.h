// Reader of the keymap text format (lexer and recursive-descent parser).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ast.h"

struct xkb_context;

namespace keyweave {

// Parses a whole file. Errors go to the context's log as
// "<file>:<line>: <message>"; the result is empty on any error.
std::optional<ParsedFile> parse_text(xkb_context *ctx, std::string_view text, const std::string &file_name);

} // namespace keyweave
