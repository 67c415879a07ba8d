// Canonical text of syntax-tree nodes, used when a keymap is written back.
#include "ast.h"

#include <cstdio>

namespace keyweave {

// Maps a section kind to its directory name; the switch covers all five kinds, so the empty string
// is returned only for a value outside the enum.
const char *section_dir(SectionKind kind)
{
    switch (kind) {
    case SectionKind::Keycodes: return "keycodes";
    case SectionKind::Types: return "types";
    case SectionKind::Compat: return "compat";
    case SectionKind::Symbols: return "symbols";
    case SectionKind::Geometry: return "geometry";
    }
    return "";
}

// Keyword that opens a section block in the written text; it is the empty string for a value
// outside the enum.
const char *section_keyword(SectionKind kind)
{
    switch (kind) {
    case SectionKind::Keycodes: return "xkb_keycodes";
    case SectionKind::Types: return "xkb_types";
    case SectionKind::Compat: return "xkb_compatibility";
    case SectionKind::Symbols: return "xkb_symbols";
    case SectionKind::Geometry: return "xkb_geometry";
    }
    return "";
}

namespace {

// Backslash-escapes quotes and backslashes and writes control bytes and DEL as three-digit octal;
// bytes 0x80 and above pass through unchanged, so UTF-8 text stays as it is.
std::string quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            // Every escaped byte is below 0x80, so the result is four characters plus a NUL, e.g.
            // newline 0x0a becomes \012, which fits in 8 bytes.
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool is_sum(const Expr &e)
{
    return e.kind == Expr::Kind::Binary && (e.op == '+' || e.op == '-');
}

} // namespace

std::string expr_to_string(const Expr &e)
{
    switch (e.kind) {
    case Expr::Kind::Ident:
    case Expr::Kind::Number:
        return e.text;
    case Expr::Kind::String:
        return quote(e.text);
    case Expr::Kind::KeyName:
        return "<" + e.text + ">";
    case Expr::Kind::List: {
        // A space follows the opening bracket and each item after the first is preceded by ", ",
        // so [a, b] is written "[ a, b ]" and an empty list "[ ]".
        std::string out = e.brace ? "{" : "[";
        for (size_t i = 0; i < e.items.size(); i++)
            out += (i ? ", " : " ") + expr_to_string(e.items[i]);
        return out + (e.brace ? " }" : " ]");
    }
    case Expr::Kind::Call: {
        std::string out = e.text + "(";
        // Call arguments are joined with a bare comma, e.g. "SetMods(modifiers=Shift)".
        for (size_t i = 0; i < e.items.size(); i++)
            out += (i ? "," : "") + expr_to_string(e.items[i]);
        return out + ")";
    }
    case Expr::Kind::Field:
        // Field needs one item and Index needs two; items is indexed without checking its size.
        return expr_to_string(e.items[0]) + "." + e.text;
    case Expr::Kind::Index:
        return expr_to_string(e.items[0]) + "[" + expr_to_string(e.items[1]) + "]";
    case Expr::Kind::Unary: {
        std::string inner = expr_to_string(e.items[0]);
        // A binary operand is wrapped, so negating a+b is written "-(a+b)".
        if (e.items[0].kind == Expr::Kind::Binary)
            inner = "(" + inner + ")";
        return std::string(1, e.op) + inner;
    }
    case Expr::Kind::Binary: {
        std::string a = expr_to_string(e.items[0]);
        std::string b = expr_to_string(e.items[1]);
        bool product = e.op == '*' || e.op == '/';
        // Only a sum on the left of * or / is wrapped, e.g. "(a+b)*c".
        if (product && is_sum(e.items[0]))
            a = "(" + a + ")";
        // On the right of *, / or -, any Binary except an '=' argument is wrapped, giving
        // "a-(b-c)"; after '+' the right side stays bare.
        if ((product || e.op == '-') && e.items[1].kind == Expr::Kind::Binary && e.items[1].op != '=')
            b = "(" + b + ")";
        return a + e.op + b;
    }
    }
    return {};
}

std::string lvalue_to_string(const LValue &lhs)
{
    // Rebuilds the [element.]field[index] form, leaving out the dot when no element is present.
    std::string out = lhs.element.empty() ? lhs.field : lhs.element + "." + lhs.field;
    if (lhs.index)
        out += "[" + expr_to_string(*lhs.index) + "]";
    return out;
}

std::string stmt_to_string(const Stmt &st, const std::string &indent)
{
    // Writes the body one tab deeper than the head and closes it with "};" at the head's indent.
    auto block = [&](const std::string &head) {
        std::string out = indent + head + " {\n";
        for (const auto &def : st.body)
            out += stmt_to_string(def, indent + "\t");
        return out + indent + "};\n";
    };
    switch (st.kind) {
    case Stmt::Kind::VarDef:
        // A negated definition is written as "!lhs;" and its value is not printed.
        if (st.negated)
            return indent + "!" + lvalue_to_string(st.lhs) + ";\n";
        if (!st.value)
            return indent + lvalue_to_string(st.lhs) + ";\n";
        return indent + lvalue_to_string(st.lhs) + " = " + expr_to_string(*st.value) + ";\n";
    case Stmt::Kind::Interpret:
        return block("interpret " + expr_to_string(*st.value));
    case Stmt::Kind::IndicatorMap:
        return block("indicator " + quote(st.name));
    case Stmt::Kind::Group:
        return indent + "group " + std::to_string(st.number) + " = " + expr_to_string(*st.value) + ";\n";
    // Other statement kinds produce an empty string, so this function writes nothing for them.
    default:
        return {};
    }
}

// Gives code outside this file access to the file-local quoting.
std::string quote_string(const std::string &text)
{
    return quote(text);
}

} // namespace keyweave
