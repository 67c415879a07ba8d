// Tokens of the DOT language, read straight from a stdio stream.
//
// The lexer scans a few dozen tokens ahead of the parser and reports the
// hash of every identifier as soon as it is scanned (see setIdHook), so the
// memory a lookup of that name will read can be loaded while the parser
// works through the statements in between.  It never scans past the brace
// that closes the graph's body, and puts back the one character it may
// have read beyond a token, so a stream holding several graphs is left
// exactly after the closing brace of the graph just read.  An error met
// while scanning ahead is raised only when the parser reaches it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace nodix {

enum class Tok {
    End,
    Id,
    LBrace, RBrace, LBracket, RBracket,
    Semi, Comma, Equal, Colon, Plus,
    Arrow,   // ->
    Dashes,  // --
    KwStrict, KwGraph, KwDigraph, KwSubgraph, KwNode, KwEdge,
};

enum class IdForm { Plain, Numeral, Quoted, Html };

struct Token {
    Tok kind = Tok::End;
    IdForm form = IdForm::Plain;
    int line = 0;
    std::string text;  // identifier text without quotes, or the symbol itself
    uint64_t hash = 0;  // hashText(text), for identifiers
};

// A syntax error at a line; `detail` replaces the "near" text when set.
struct SyntaxError {
    int line;
    std::string near;
    std::string detail;
};

// The keyword a word spells (case-insensitively), or Tok::Id.
Tok keywordOf(std::string_view word);

class Lexer {
public:
    // `line` is the running line counter of the input (shared across the
    // graphs of one stream).
    Lexer(FILE *in, int &line) : in_(in), line_(line) {}
    ~Lexer() {
        if (pending_ != kNone)
            ungetc(pending_, in_);  // leave the stream where the last token ended
    }
    Lexer(const Lexer &) = delete;
    Lexer &operator=(const Lexer &) = delete;

    // Called with the hash of each identifier when it is scanned.
    using IdHook = void (*)(const void *context, uint64_t hash);
    void setIdHook(IdHook hook, const void *context) {
        hook_ = hook;
        hookContext_ = context;
    }

    // The next token.
    const Token &peek() {
        if (count_ <= kAhead / 2)
            scanAhead();
        if (count_ == 0)
            throw *error_;  // scanAhead() stops short only at an error
        return ring_[first_];
    }
    // Consumes the token returned by peek().
    void drop() {
        first_ = (first_ + 1) % kAhead;
        --count_;
    }

private:
    // One character of look-ahead is kept here rather than pushed back into
    // the stream, which is slower.
    int get() {
        int c;
        if (pending_ != kNone) {
            c = pending_;
            pending_ = kNone;
        } else {
            c = getc_unlocked(in_);
        }
        if (c == '\n')
            ++line_;
        return c;
    }
    void unget(int c) {
        if (c == '\n')
            --line_;
        pending_ = c;
    }
    void scanAhead();
    void scan();
    void skipSpaceAndComments();
    void scanNumeral(int c);
    void scanQuoted();
    void scanHtml();
    void scanWord(int c);
    [[noreturn]] void fail(const std::string &near, int line);

    static constexpr int kNone = -2;  // EOF is -1 and is kept like any character
    FILE *in_;
    int &line_;
    int pending_ = kNone;
    bool lineStart_ = true;  // only blanks seen since the last newline

    // Tokens scanned but not yet consumed: count_ of them from first_.
    static constexpr unsigned kAhead = 32;
    Token ring_[kAhead];
    unsigned first_ = 0, count_ = 0;
    int depth_ = 0;          // braces open at the end of the last token scanned
    bool atStop_ = false;    // scanned the end of input, or the body's closing brace
    std::optional<SyntaxError> error_;  // met while scanning ahead
    Token *tok_ = nullptr;   // the token being scanned
    IdHook hook_ = nullptr;
    const void *hookContext_ = nullptr;
};

}  // namespace nodix
