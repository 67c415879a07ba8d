// Tokens of the DOT language, read straight from a stdio stream.
//
// The lexer never reads past the end of the token it returns (it puts back
// at most one character), so a stream holding several graphs is left exactly
// after the closing brace of the graph just read.
#pragma once

#include <cstdio>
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

    // The next token, scanned on first use.
    const Token &peek() {
        if (!ready_) {
            scan();
            ready_ = true;
        }
        return tok_;
    }
    // Consumes the token returned by peek().
    void drop() { ready_ = false; }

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
    bool ready_ = false;
    bool lineStart_ = true;  // only blanks seen since the last newline
    Token tok_;
};

}  // namespace nodix
