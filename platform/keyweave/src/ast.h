// Syntax tree of the keymap text format, as the parser produces it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace keyweave {

enum class MergeMode { Default, Augment, Override, Replace };

struct Expr {
    enum class Kind {
        Ident,    // text
        String,   // text (unescaped)
        Number,   // text as written, value
        KeyName,  // text without the angle brackets
        List,     // items; brace == true for { ... }
        Call,     // text(items)
        Field,    // items[0].text
        Index,    // items[0][items[1]]
        Unary,    // op items[0]
        Binary,   // items[0] op items[1]; op '=' inside action arguments
    };
    Kind kind = Kind::Ident;
    std::string text;
    long long value = 0;
    char op = 0;
    bool brace = false;
    std::vector<Expr> items;
};

// Left side of an assignment: [element.]field[index].
struct LValue {
    std::string element;
    std::string field;
    std::unique_ptr<Expr> index;
};

struct Stmt {
    enum class Kind {
        Include,      // text = include string
        VarDef,       // lhs = value, or lhs / !lhs (value absent)
        KeycodeDef,   // <name> = number
        Alias,        // alias <name> = <target>
        IndicatorName,// indicator number = "name"  (keycodes)
        IndicatorMap, // indicator "name" { body }  (compatibility)
        VirtualMods,  // virtual_modifiers values (Ident or Binary '=')
        KeyType,      // type "name" { body }
        Interpret,    // interpret match { body }
        Key,          // key <name> { body }; bare lists appear as VarDefs without field
        ModifierMap,  // modifier_map name { values }
        Group,        // group number = value
    };
    Kind kind = Kind::VarDef;
    MergeMode merge = MergeMode::Default;
    int line = 0;
    std::string name;
    std::string target;
    long long number = 0;
    LValue lhs;
    bool negated = false;
    std::unique_ptr<Expr> value;
    std::vector<Expr> values;
    std::vector<Stmt> body;
};

enum class SectionKind { Keycodes, Types, Compat, Symbols, Geometry };

struct Section {
    SectionKind kind = SectionKind::Keycodes;
    std::string name;
    bool is_default = false;
    int line = 0;
    std::vector<Stmt> stmts;
};

struct ParsedFile {
    bool is_keymap = false; // the sections came inside an xkb_keymap block
    std::vector<Section> sections;
};

const char *section_dir(SectionKind kind);
const char *section_keyword(SectionKind kind);

// Text of expressions and statements in the canonical written form.
std::string expr_to_string(const Expr &expr);
std::string lvalue_to_string(const LValue &lhs);
std::string stmt_to_string(const Stmt &stmt, const std::string &indent);

} // namespace keyweave

namespace keyweave {
// A string literal with the escapes the lexer reads back.
std::string quote_string(const std::string &text);
} // namespace keyweave
