// Lexer and recursive-descent parser of the keymap text format.
#include "parser.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "context.h"

namespace keyweave {
namespace {

// Turns keymap text into a ParsedFile: a list of sections, each holding statements whose values
// are expression trees. Lexer hands out one Token at a time, each tagged with the line it starts
// on. Parser keeps the current token in tok_ and at most one extra token in lookahead_; peek fills
// lookahead_ and advance drains it first. Syntax errors are thrown as SyntaxError carrying a line,
// and parse_text turns them into one logged error and an empty result. Geometry bodies are skipped
// by counting braces, and expression nesting is capped by kMaxDepth.
enum class Tok {
    End, Ident, Number, Fraction, String, KeyName,
    LBrace, RBrace, LBracket, RBracket, LParen, RParen,
    Semi, Comma, Equals, Plus, Minus, Times, Divide, Bang, Tilde, Dot,
};

// text holds the identifier, the unescaped string contents, the key name without its angle
// brackets, a number's spelling, or the single punctuation character. value is set only for Number
// and stays 0 for Fraction.
struct Token {
    Tok kind = Tok::End;
    std::string text;
    long long value = 0;
    int line = 1;
};

// The line travels with the exception so parse_text can prefix the message with "file:line".
struct SyntaxError : std::runtime_error {
    int line;
    SyntaxError(int l, const std::string &msg) : std::runtime_error(msg), line(l) {}
};

// ASCII case-insensitive comparison; every keyword and section name in the parser is matched
// through this. The unsigned char casts keep tolower defined for bytes above 0x7f.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Once the input is used up, pos_ no longer moves, so every further call returns another End
    // token. Parser loops stop on End or fail through expect.
    Token next()
    {
        // Blanks and comments are skipped before line_ is read, so the token carries the line it
        // actually starts on.
        skip_blanks_and_comments();
        Token tok;
        tok.line = line_;
        if (pos_ >= text_.size())
            return tok;
        char c = text_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_')
            return ident(tok);
        if (std::isdigit(static_cast<unsigned char>(c)))
            return number(tok);
        if (c == '"')
            return string(tok);
        if (c == '<')
            return keyname(tok);
        // Every remaining token is one character long. Its text is set below, so expr, term and
        // unary can read the operator from text[0].
        pos_++;
        switch (c) {
        case '{': tok.kind = Tok::LBrace; break;
        case '}': tok.kind = Tok::RBrace; break;
        case '[': tok.kind = Tok::LBracket; break;
        case ']': tok.kind = Tok::RBracket; break;
        case '(': tok.kind = Tok::LParen; break;
        case ')': tok.kind = Tok::RParen; break;
        case ';': tok.kind = Tok::Semi; break;
        case ',': tok.kind = Tok::Comma; break;
        case '=': tok.kind = Tok::Equals; break;
        case '+': tok.kind = Tok::Plus; break;
        case '-': tok.kind = Tok::Minus; break;
        case '*': tok.kind = Tok::Times; break;
        case '/': tok.kind = Tok::Divide; break;
        case '!': tok.kind = Tok::Bang; break;
        case '~': tok.kind = Tok::Tilde; break;
        case '.': tok.kind = Tok::Dot; break;
        default: {
            // The byte is shown in hex, so a stray '$' is reported as "unexpected character 0x24".
            char msg[64];
            std::snprintf(msg, sizeof msg, "unexpected character 0x%02x", static_cast<unsigned char>(c));
            throw SyntaxError(line_, msg);
        }
        }
        tok.text = std::string(1, c);
        return tok;
    }

private:
    void skip_blanks_and_comments()
    {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') {
                line_++;
                pos_++;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                pos_++;
            } else if (c == '#' || (c == '/' && peek(1) == '/')) {
                // The newline itself is left in place, so the next pass of the outer loop counts
                // it.
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    pos_++;
            } else if (c == '/' && peek(1) == '*') {
                // An unterminated block comment is reported at the line where it opened, not at
                // the end of the file.
                int start = line_;
                pos_ += 2;
                while (pos_ < text_.size() && !(text_[pos_] == '*' && peek(1) == '/')) {
                    if (text_[pos_] == '\n')
                        line_++;
                    pos_++;
                }
                if (pos_ >= text_.size())
                    throw SyntaxError(start, "unterminated comment");
                pos_ += 2;
            } else {
                break;
            }
        }
    }

    // Returns '\0' past the end, so tests such as peek(1) == '/' are simply false at the last
    // character.
    char peek(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    // After the first letter or underscore, digits and underscores are also taken; there is no
    // length limit.
    Token &ident(Token &tok)
    {
        size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            pos_++;
        tok.kind = Tok::Ident;
        tok.text = std::string(text_.substr(start, pos_ - start));
        return tok;
    }

    // A whole number (decimal or 0x hexadecimal), or a decimal with a
    // fraction ("18.5"), which only geometry, skipped unread, may hold.
    // A dot without digits after it ("10.") ends the number and is not
    // part of its value.
    Token &number(Token &tok)
    {
        // Traced cases: "18.5" has one dot and a digit after it, so it is a Fraction with value 0.
        // "10." is a Number whose text keeps the dot; strtoll stops at the dot and gives 10.
        // "1.2.3" has two dots and throws. A bare "0x" is two characters long and throws.
        size_t start = pos_;
        bool hex = text_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X');
        if (hex)
            pos_ += 2;
        size_t dots = 0;
        bool fraction = false;  // digits after a dot
        // Hex digits never include '.', so dots are counted only in decimal numbers. "0x1g" ends
        // before 'g', which then lexes as an identifier.
        while (pos_ < text_.size() &&
               (hex ? std::isxdigit(static_cast<unsigned char>(text_[pos_]))
                    : std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) {
            if (text_[pos_] == '.')
                dots++;
            else if (dots > 0)
                fraction = true;
            pos_++;
        }
        tok.kind = fraction ? Tok::Fraction : Tok::Number;
        tok.text = std::string(text_.substr(start, pos_ - start));
        if ((hex && tok.text.size() == 2) || dots > 1)
            throw SyntaxError(line_, "malformed number \"" + tok.text + "\"");
        // The limit counts the whole spelling, including "0x" and any dots. A 19-digit decimal is
        // therefore rejected even when it would fit in a long long.
        if (tok.text.size() > 18)
            throw SyntaxError(line_, "number too large");
        tok.value = fraction ? 0 : std::strtoll(tok.text.c_str(), nullptr, hex ? 16 : 10);
        return tok;
    }

    // Newlines inside a string are kept and counted. Both unterminated-string errors name the line
    // on which the opening quote stood.
    Token &string(Token &tok)
    {
        int start = line_;
        pos_++;
        std::string out;
        while (true) {
            if (pos_ >= text_.size())
                throw SyntaxError(start, "unterminated string");
            char c = text_[pos_++];
            if (c == '"')
                break;
            if (c == '\n')
                line_++;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash that is the last byte of the input is also treated as an unterminated
            // string.
            if (pos_ >= text_.size())
                throw SyntaxError(start, "unterminated string");
            char e = text_[pos_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'e': out += '\033'; break;
            default:
                // Octal escapes take one to three digits and keep only the low byte. "\101" gives
                // 65, and "\777" gives 511 & 0xff = 255.
                if (e >= '0' && e <= '7') {
                    int v = e - '0';
                    for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7'; i++)
                        v = v * 8 + (text_[pos_++] - '0');
                    out += static_cast<char>(v & 0xff);
                } else {
                    out += e;
                }
            }
        }
        tok.kind = Tok::String;
        tok.text = std::move(out);
        return tok;
    }

    // Only printable, non-space characters may appear between '<' and '>'. A space or newline
    // inside throws. "<>" is accepted and gives empty text.
    Token &keyname(Token &tok)
    {
        size_t start = ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '>') {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (!std::isgraph(c))
                throw SyntaxError(line_, "unterminated key name");
            pos_++;
        }
        if (pos_ >= text_.size())
            throw SyntaxError(line_, "unterminated key name");
        tok.kind = Tok::KeyName;
        tok.text = std::string(text_.substr(start, pos_ - start));
        pos_++;
        return tok;
    }

    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Punctuation kinds return nullptr, so unexpected quotes the token's own text instead, such as
// '}'.
const char *describe(Tok kind)
{
    switch (kind) {
    case Tok::End: return "end of file";
    case Tok::Ident: return "identifier";
    case Tok::Number: return "number";
    case Tok::Fraction: return "fractional number";
    case Tok::String: return "string";
    case Tok::KeyName: return "key name";
    default: return nullptr;
    }
}

class Parser {
public:
    // Reading the first token here keeps the rule that tok_ always holds the current, not yet
    // consumed token.
    explicit Parser(std::string_view text) : lexer_(text) { advance(); }

    ParsedFile file()
    {
        ParsedFile out;
        while (tok_.kind != Tok::End) {
            bool is_default = false;
            // Any run of flag words may come before a section, but only "default" is recorded.
            // Inside an xkb_keymap block, flags are skipped and none is kept.
            while (tok_.kind == Tok::Ident && is_section_flag(tok_.text)) {
                is_default |= iequals(tok_.text, "default");
                advance();
            }
            // An xkb_keymap wrapper must be the first and only top-level block. Its optional name
            // string is read and discarded, and any token after its closing "};" is an error.
            if (tok_.kind == Tok::Ident && iequals(tok_.text, "xkb_keymap")) {
                if (!out.sections.empty())
                    fail("xkb_keymap block mixed with other sections");
                advance();
                if (tok_.kind == Tok::String)
                    advance();
                expect(Tok::LBrace, "'{'");
                // If the input ends inside the block, section() sees End, which is not an
                // identifier, and reports that a section was expected.
                while (tok_.kind != Tok::RBrace) {
                    while (tok_.kind == Tok::Ident && is_section_flag(tok_.text))
                        advance();
                    out.sections.push_back(section(false));
                }
                advance();
                accept(Tok::Semi);
                out.is_keymap = true;
                if (tok_.kind != Tok::End)
                    fail("unexpected text after the keymap");
                break;
            }
            if (out.is_keymap)
                fail("unexpected text after the keymap");
            out.sections.push_back(section(is_default));
        }
        return out;
    }

private:
    static bool is_section_flag(const std::string &word)
    {
        for (const char *flag : {"default", "partial", "hidden", "alphanumeric_keys", "modifier_keys",
                                 "keypad_keys", "function_keys", "alternate_group"})
            if (iequals(word, flag))
                return true;
        return false;
    }

    [[noreturn]] void fail(const std::string &msg) { throw SyntaxError(tok_.line, msg); }

    // Gives messages such as: syntax error: expected ';', got identifier "foo". Identifiers and
    // fractions get their spelling appended; punctuation is quoted through its text.
    [[noreturn]] void unexpected(const char *wanted)
    {
        const char *what = describe(tok_.kind);
        std::string got = what ? what : "'" + tok_.text + "'";
        if (tok_.kind == Tok::Ident || tok_.kind == Tok::Fraction)
            got += " \"" + tok_.text + "\"";
        fail(std::string("syntax error: expected ") + wanted + ", got " + got);
    }

    // A token already pulled by peek is used before the lexer is asked again, so no token is lost
    // or read twice.
    void advance()
    {
        if (lookahead_) {
            tok_ = std::move(*lookahead_);
            lookahead_.reset();
        } else {
            tok_ = lexer_.next();
        }
    }

    // The token after the current one.
    const Token &peek()
    {
        // Only one token of lookahead exists. Calling peek again without advance returns the same
        // token.
        if (!lookahead_)
            lookahead_ = lexer_.next();
        return *lookahead_;
    }

    // "interpret.repeat = ..." sets a default; "interpret X {...}" defines.
    bool at_statement_keyword(const char *word)
    {
        return at_keyword(word) && peek().kind != Tok::Dot;
    }

    bool accept(Tok kind)
    {
        if (tok_.kind != kind)
            return false;
        advance();
        return true;
    }

    // The token is moved out before advancing, so callers can take its text or value.
    Token expect(Tok kind, const char *wanted)
    {
        if (tok_.kind != kind)
            unexpected(wanted);
        Token t = std::move(tok_);
        advance();
        return t;
    }

    bool at_keyword(const char *word) const { return tok_.kind == Tok::Ident && iequals(tok_.text, word); }

    Section section(bool is_default)
    {
        Section sec;
        sec.is_default = is_default;
        sec.line = tok_.line;
        if (tok_.kind != Tok::Ident)
            unexpected("a section");
        // word refers to tok_.text, so it is valid only until the advance below replaces the
        // current token.
        const std::string &word = tok_.text;
        if (iequals(word, "xkb_keycodes"))
            sec.kind = SectionKind::Keycodes;
        else if (iequals(word, "xkb_types"))
            sec.kind = SectionKind::Types;
        else if (iequals(word, "xkb_compatibility") || iequals(word, "xkb_compat") ||
                 iequals(word, "xkb_compatibility_map"))
            sec.kind = SectionKind::Compat;
        else if (iequals(word, "xkb_symbols"))
            sec.kind = SectionKind::Symbols;
        else if (iequals(word, "xkb_geometry"))
            sec.kind = SectionKind::Geometry;
        else
            fail("unknown section type \"" + word + "\"");
        advance();
        // The section name is optional; without it, sec.name stays empty.
        if (tok_.kind == Tok::String) {
            sec.name = tok_.text;
            advance();
        }
        expect(Tok::LBrace, "'{'");
        if (sec.kind == SectionKind::Geometry) {
            // skip_block consumes the matching closing brace itself, which is why this branch has
            // no advance after it.
            skip_block();
        } else {
            while (tok_.kind != Tok::RBrace) {
                if (tok_.kind == Tok::End)
                    unexpected("'}'");
                sec.stmts.push_back(statement());
            }
            advance();
        }
        accept(Tok::Semi);
        return sec;
    }

    // Geometry is read for compatibility only; its body is skipped.
    void skip_block()
    {
        // Depth starts at 1 because the opening brace is already consumed. Braces inside strings
        // arrive as string tokens and are not counted. The lexer still runs over the whole body,
        // so bad characters or unterminated strings in geometry still throw.
        int depth = 1;
        while (depth > 0) {
            if (tok_.kind == Tok::End)
                unexpected("'}'");
            if (tok_.kind == Tok::LBrace)
                depth++;
            else if (tok_.kind == Tok::RBrace)
                depth--;
            advance();
        }
    }

    Stmt statement()
    {
        Stmt st;
        st.line = tok_.line;
        if (at_keyword("include")) {
            advance();
            st.kind = Stmt::Kind::Include;
            st.name = expect(Tok::String, "an include string").text;
            accept(Tok::Semi);
            return st;
        }
        // "alternate" is read as Override. If the merge word is not followed by a string, st.merge
        // stays set and the statement body is parsed after it, as in "override key <A> {...}".
        if (at_keyword("augment") || at_keyword("override") || at_keyword("replace") || at_keyword("alternate")) {
            st.merge = at_keyword("augment") ? MergeMode::Augment
                       : at_keyword("replace") ? MergeMode::Replace
                                               : MergeMode::Override;
            advance();
            if (tok_.kind == Tok::String) {
                st.kind = Stmt::Kind::Include;
                st.name = tok_.text;
                advance();
                accept(Tok::Semi);
                return st;
            }
        }
        statement_body(st);
        return st;
    }

    void statement_body(Stmt &st)
    {
        // A keycode definition, for example "<AE01> = 10;". The keycode must be a plain Number; a
        // fraction is rejected.
        if (tok_.kind == Tok::KeyName) {
            st.kind = Stmt::Kind::KeycodeDef;
            st.name = tok_.text;
            advance();
            expect(Tok::Equals, "'='");
            st.number = expect(Tok::Number, "a keycode").value;
            expect(Tok::Semi, "';'");
        } else if (at_keyword("alias")) {
            advance();
            st.kind = Stmt::Kind::Alias;
            st.name = expect(Tok::KeyName, "a key name").text;
            expect(Tok::Equals, "'='");
            st.target = expect(Tok::KeyName, "a key name").text;
            expect(Tok::Semi, "';'");
        } else if (at_statement_keyword("indicator") || at_keyword("virtual")) {
            if (at_keyword("virtual"))
                advance();
            if (!at_keyword("indicator"))
                unexpected("'indicator'");
            advance();
            if (tok_.kind == Tok::Number) {
                st.kind = Stmt::Kind::IndicatorName;
                st.number = tok_.value;
                advance();
                expect(Tok::Equals, "'='");
                st.name = expect(Tok::String, "an indicator name").text;
                expect(Tok::Semi, "';'");
            } else {
                st.kind = Stmt::Kind::IndicatorMap;
                st.name = expect(Tok::String, "an indicator name").text;
                block_of_vardefs(st);
            }
        } else if (at_keyword("virtual_modifiers")) {
            advance();
            st.kind = Stmt::Kind::VirtualMods;
            // Each name may carry "= value". That pair is stored as a Binary node with op '=' and
            // the name as its first item.
            do {
                Expr e;
                e.kind = Expr::Kind::Ident;
                e.text = expect(Tok::Ident, "a modifier name").text;
                if (accept(Tok::Equals)) {
                    Expr b;
                    b.kind = Expr::Kind::Binary;
                    b.op = '=';
                    b.items.push_back(std::move(e));
                    b.items.push_back(expr());
                    e = std::move(b);
                }
                st.values.push_back(std::move(e));
            } while (accept(Tok::Comma));
            expect(Tok::Semi, "';'");
        } else if (at_statement_keyword("type")) {
            advance();
            st.kind = Stmt::Kind::KeyType;
            st.name = expect(Tok::String, "a type name").text;
            block_of_vardefs(st);
        } else if (at_statement_keyword("interpret")) {
            advance();
            st.kind = Stmt::Kind::Interpret;
            st.value = std::make_unique<Expr>(expr());
            block_of_vardefs(st);
        } else if (at_statement_keyword("key")) {
            advance();
            st.kind = Stmt::Kind::Key;
            st.name = expect(Tok::KeyName, "a key name").text;
            key_body(st);
        } else if (at_keyword("modifier_map") || at_keyword("mod_map") || at_keyword("modmap")) {
            advance();
            st.kind = Stmt::Kind::ModifierMap;
            st.name = expect(Tok::Ident, "a modifier name").text;
            expect(Tok::LBrace, "'{'");
            // The list must hold at least one expression; "{ }" fails when expr sees the closing
            // brace.
            do
                st.values.push_back(expr());
            while (accept(Tok::Comma));
            expect(Tok::RBrace, "'}'");
            expect(Tok::Semi, "';'");
        } else if (at_statement_keyword("group")) {
            advance();
            st.kind = Stmt::Kind::Group;
            st.number = expect(Tok::Number, "a group number").value;
            expect(Tok::Equals, "'='");
            st.value = std::make_unique<Expr>(expr());
            expect(Tok::Semi, "';'");
        } else {
            // Everything else is a plain assignment, such as "name[Group1] = \"US\";" or
            // "!allownone;".
            vardef(st);
            expect(Tok::Semi, "';'");
        }
    }

    // An empty body is allowed. Each field becomes its own Stmt with its own line, and the closing
    // brace must be followed by ';'.
    void block_of_vardefs(Stmt &st)
    {
        expect(Tok::LBrace, "'{'");
        while (tok_.kind != Tok::RBrace) {
            Stmt def;
            def.line = tok_.line;
            vardef(def);
            expect(Tok::Semi, "';'");
            st.body.push_back(std::move(def));
        }
        advance();
        expect(Tok::Semi, "';'");
    }

    // key <NAME> { [ syms ], field = value, ... };
    void key_body(Stmt &st)
    {
        // Fields here are separated by commas, not semicolons. "{ }" is accepted, but a trailing
        // comma is not, because vardef then expects a field name.
        expect(Tok::LBrace, "'{'");
        if (tok_.kind != Tok::RBrace) {
            do {
                Stmt def;
                def.line = tok_.line;
                if (tok_.kind == Tok::LBracket) {
                    def.kind = Stmt::Kind::VarDef;
                    // A bare symbol list becomes a VarDef with an empty left side. primary rather
                    // than expr is used, so an operator after the list is rejected by the
                    // following comma or '}' check.
                    def.value = std::make_unique<Expr>(primary(0));
                } else {
                    vardef(def);
                }
                st.body.push_back(std::move(def));
            } while (accept(Tok::Comma));
        }
        expect(Tok::RBrace, "'}'");
        expect(Tok::Semi, "';'");
    }

    // A "!" prefix marks the field negated and forbids a value, so "!x = 1" fails at the caller's
    // ';' check. Without '=', as in "x;", value stays null.
    void vardef(Stmt &st)
    {
        st.kind = Stmt::Kind::VarDef;
        if (accept(Tok::Bang))
            st.negated = true;
        st.lhs.field = expect(Tok::Ident, "a field name").text;
        // For "element.field" the first name moves into element; only one dot is allowed.
        if (accept(Tok::Dot)) {
            st.lhs.element = std::move(st.lhs.field);
            st.lhs.field = expect(Tok::Ident, "a field name").text;
        }
        if (accept(Tok::LBracket)) {
            st.lhs.index = std::make_unique<Expr>(expr());
            expect(Tok::RBracket, "']'");
        }
        if (!st.negated && accept(Tok::Equals))
            st.value = std::make_unique<Expr>(expr());
    }

    static constexpr int kMaxDepth = 64;

    // Every operator of a chain such as "Shift+Lock+..." nests the tree one
    // level deeper, so it counts towards the depth limit like a parenthesis:
    // the compiler and the writer walk these trees recursively.
    Expr expr(int depth = 0)
    {
        // Operators associate to the left: "a-b-c" becomes ((a-b)-c). In "Shift+Lock+Control" the
        // three operands are parsed at depths 0, 1 and 2.
        Expr left = term(depth);
        while (tok_.kind == Tok::Plus || tok_.kind == Tok::Minus) {
            char op = tok_.text[0];
            advance();
            left = binary(op, std::move(left), term(++depth));
        }
        return left;
    }

    // Multiplication and division bind tighter, so "a+b*c" becomes a+(b*c). The depth raised here
    // does not flow back into expr.
    Expr term(int depth)
    {
        Expr left = unary(depth);
        while (tok_.kind == Tok::Times || tok_.kind == Tok::Divide) {
            char op = tok_.text[0];
            advance();
            left = binary(op, std::move(left), unary(++depth));
        }
        return left;
    }

    static Expr binary(char op, Expr a, Expr b)
    {
        Expr e;
        e.kind = Expr::Kind::Binary;
        e.op = op;
        e.items.push_back(std::move(a));
        e.items.push_back(std::move(b));
        return e;
    }

    // Prefix operators nest to the right, one level deeper each, so "!!x" is Unary(!, Unary(!,
    // x)).
    Expr unary(int depth)
    {
        if (depth > kMaxDepth)
            fail("expression nested too deeply");
        if (tok_.kind == Tok::Bang || tok_.kind == Tok::Minus || tok_.kind == Tok::Plus || tok_.kind == Tok::Tilde) {
            Expr e;
            e.kind = Expr::Kind::Unary;
            e.op = tok_.text[0];
            advance();
            e.items.push_back(unary(depth + 1));
            return e;
        }
        return primary(depth);
    }

    Expr primary(int depth)
    {
        // Depth is checked here as well as in unary, because key_body calls primary directly and
        // brackets and parentheses recurse through it.
        if (depth > kMaxDepth)
            fail("expression nested too deeply");
        Expr e;
        switch (tok_.kind) {
        case Tok::Number:
            e.kind = Expr::Kind::Number;
            e.text = tok_.text;
            e.value = tok_.value;
            advance();
            return e;
        case Tok::String:
            e.kind = Expr::Kind::String;
            e.text = tok_.text;
            advance();
            return e;
        case Tok::KeyName:
            e.kind = Expr::Kind::KeyName;
            e.text = tok_.text;
            advance();
            return e;
        // Parentheses create no node of their own; the inner tree is returned as is.
        case Tok::LParen: {
            advance();
            Expr inner = expr(depth + 1);
            expect(Tok::RParen, "')'");
            return inner;
        }
        case Tok::LBracket:
        case Tok::LBrace: {
            e.kind = Expr::Kind::List;
            // brace records whether the list used '{}' or '[]'. An empty list is allowed, but a
            // trailing comma is not.
            e.brace = tok_.kind == Tok::LBrace;
            Tok close = e.brace ? Tok::RBrace : Tok::RBracket;
            advance();
            if (tok_.kind != close) {
                do
                    e.items.push_back(expr(depth + 1));
                while (accept(Tok::Comma));
            }
            expect(close, e.brace ? "'}'" : "']'");
            return e;
        }
        case Tok::Ident:
            e.kind = Expr::Kind::Ident;
            e.text = tok_.text;
            advance();
            // A call such as SetMods(modifiers=Shift) stores each "name = value" argument as a
            // Binary '=' node.
            if (accept(Tok::LParen)) {
                e.kind = Expr::Kind::Call;
                if (tok_.kind != Tok::RParen) {
                    do {
                        Expr arg = expr(depth + 1);
                        if (accept(Tok::Equals))
                            arg = binary('=', std::move(arg), expr(depth + 1));
                        e.items.push_back(std::move(arg));
                    } while (accept(Tok::Comma));
                }
                expect(Tok::RParen, "')'");
            } else if (accept(Tok::Dot)) {
                Expr field;
                field.kind = Expr::Kind::Field;
                field.text = expect(Tok::Ident, "a field name").text;
                field.items.push_back(std::move(e));
                e = std::move(field);
            }
            // An index may follow a plain name, a call or a field, as in "a.b[1]"; a second index
            // is not read here.
            if (accept(Tok::LBracket)) {
                Expr index;
                index.kind = Expr::Kind::Index;
                index.items.push_back(std::move(e));
                index.items.push_back(expr(depth + 1));
                expect(Tok::RBracket, "']'");
                e = std::move(index);
            }
            return e;
        default:
            // unexpected never returns, so no return statement is needed after it.
            unexpected("a value");
        }
    }

    Lexer lexer_;
    Token tok_;
    std::optional<Token> lookahead_;
};

} // namespace

// Only SyntaxError is caught. The message is logged at error level as "file:line: message", for
// example "base:12: unterminated string", and the caller gets nullopt.
std::optional<ParsedFile> parse_text(xkb_context *ctx, std::string_view text, const std::string &file_name)
{
    try {
        Parser parser(text);
        return parser.file();
    } catch (const SyntaxError &err) {
        log(ctx, XKB_LOG_LEVEL_ERROR, "%s:%d: %s\n", file_name.c_str(), err.line, err.what());
        return std::nullopt;
    }
}

} // namespace keyweave
