// Resolution of RMLVO names through a rules file into keymap components.
#pragma once

#include <optional>

#include "compiler.h"

struct xkb_context;
struct xkb_rule_names;

namespace keyweave {

// The names with the library defaults filled in.
struct RuleNames {
    std::string rules, model, layout, variant, options;
};

RuleNames names_with_defaults(xkb_context *ctx, const xkb_rule_names *names);

// Finds rules/<rules> on the include path and matches it against the
// names. Empty on error (logged).
std::optional<Components> resolve_rules(xkb_context *ctx, const RuleNames &names);

} // namespace keyweave
