#include "dot_lexer.hpp"

#include "flat_index.hpp"

#include <cstring>
#include <iterator>
#include <strings.h>

namespace nodix {

namespace {

// ASCII classes, independent of the locale.
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isIdStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool isIdChar(int c) { return isIdStart(c) || isDigit(c); }

}  // namespace

// The length picks the one candidate worth comparing.
Tok keywordOf(std::string_view s) {
    static const struct {
        const char *word;
        Tok kind;
    } byLength[] = {
        {nullptr, Tok::Id}, {nullptr, Tok::Id}, {nullptr, Tok::Id}, {nullptr, Tok::Id},
        {"node", Tok::KwNode}, {"graph", Tok::KwGraph}, {"strict", Tok::KwStrict},
        {"digraph", Tok::KwDigraph}, {"subgraph", Tok::KwSubgraph},
    };
    if (s.size() >= std::size(byLength) || !byLength[s.size()].word)
        return Tok::Id;
    char first = char(s[0] | 0x20);  // ASCII lower case
    auto same = [&](const char *word) { return strncasecmp(s.data(), word, s.size()) == 0; };
    if (s.size() == 4 && first == 'e')
        return same("edge") ? Tok::KwEdge : Tok::Id;
    const auto &candidate = byLength[s.size()];
    return first == candidate.word[0] && same(candidate.word) ? candidate.kind : Tok::Id;
}

void Lexer::fail(const std::string &near, int line) { throw SyntaxError{line, near, {}}; }

void Lexer::skipSpaceAndComments() {
    for (;;) {
        int c = get();
        if (c == '\n') {
            lineStart_ = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            // blanks keep lineStart_ as it is
        } else if (c == '#' && lineStart_) {
            // a preprocessor line: ignored up to its end
            while ((c = get()) != '\n' && c != EOF) {
            }
            lineStart_ = true;
            if (c == EOF)
                return;
        } else if (c == '/') {
            int next = get();
            if (next == '/') {
                while ((c = get()) != '\n' && c != EOF) {
                }
                lineStart_ = true;
                if (c == EOF)
                    return;
            } else if (next == '*') {
                int startLine = line_;
                int prev = 0;
                while ((c = get()) != EOF && !(prev == '*' && c == '/'))
                    prev = c;
                if (c == EOF)
                    throw SyntaxError{startLine, {}, "unterminated comment"};
                lineStart_ = false;
            } else {
                unget(next);
                fail("/", line_);  // a lone slash is no token of the language
            }
        } else {
            unget(c);
            return;
        }
    }
}

void Lexer::scanAhead() {
    while (count_ < kAhead && !atStop_ && !error_) {
        tok_ = &ring_[(first_ + count_) % kAhead];
        try {
            scan();
        } catch (const SyntaxError &e) {
            error_ = e;
            return;
        }
        ++count_;
        switch (tok_->kind) {
        case Tok::Id:
            tok_->hash = hashText(tok_->text);
            if (hook_)
                hook_(hookContext_, tok_->hash);
            break;
        case Tok::LBrace: ++depth_; break;
        case Tok::RBrace: atStop_ = --depth_ <= 0; break;
        case Tok::End: atStop_ = true; break;
        default: break;
        }
    }
}

void Lexer::scan() {
    skipSpaceAndComments();
    lineStart_ = false;
    Token &tok = *tok_;
    tok.text.clear();
    tok.form = IdForm::Plain;
    tok.line = line_;
    int c = get();
    auto symbol = [&](Tok kind) {
        tok.kind = kind;
        tok.text.push_back(char(c));
    };
    switch (c) {
    case EOF: tok.kind = Tok::End; return;
    case '{': symbol(Tok::LBrace); return;
    case '}': symbol(Tok::RBrace); return;
    case '[': symbol(Tok::LBracket); return;
    case ']': symbol(Tok::RBracket); return;
    case ';': symbol(Tok::Semi); return;
    case ',': symbol(Tok::Comma); return;
    case '=': symbol(Tok::Equal); return;
    case ':': symbol(Tok::Colon); return;
    case '+': symbol(Tok::Plus); return;
    case '"': scanQuoted(); return;
    case '<': scanHtml(); return;
    case '-': {
        int next = get();
        if (next == '>' || next == '-') {
            tok.kind = next == '>' ? Tok::Arrow : Tok::Dashes;
            tok.text = next == '>' ? "->" : "--";
            return;
        }
        unget(next);
        scanNumeral(c);
        return;
    }
    default: break;
    }
    if (isDigit(c) || c == '.')
        scanNumeral(c);
    else if (isIdStart(c))
        scanWord(c);
    else
        fail(std::string(1, char(c)), tok.line);
}

// [-]?(.[0-9]+ | [0-9]+(.[0-9]*)?); a letter right after a numeral starts
// the next token.
void Lexer::scanNumeral(int c) {
    tok_->kind = Tok::Id;
    tok_->form = IdForm::Numeral;
    if (c == '-') {
        tok_->text.push_back('-');
        c = get();
    }
    bool digits = false;
    while (isDigit(c)) {
        tok_->text.push_back(char(c));
        digits = true;
        c = get();
    }
    if (c == '.') {
        tok_->text.push_back('.');
        c = get();
        while (isDigit(c)) {
            tok_->text.push_back(char(c));
            digits = true;
            c = get();
        }
    }
    unget(c);
    if (!digits)
        fail(tok_->text, tok_->line);
}

void Lexer::scanQuoted() {
    tok_->kind = Tok::Id;
    tok_->form = IdForm::Quoted;
    std::string &text = tok_->text;
    for (;;) {
        int c = get();
        if (c == '"')
            return;
        if (c == EOF)
            throw SyntaxError{tok_->line, {}, "unterminated quoted string"};
        if (c == '\0')
            fail(std::string("\"") + text, tok_->line);
        if (c != '\\') {
            text.push_back(char(c));
            continue;
        }
        int next = get();
        if (next == '"') {
            text.push_back('"');
        } else if (next == '\\') {
            text += "\\\\";  // kept for later interpretation, and cannot end the string
        } else if (next == '\n') {
            // line continuation
        } else if (next == '\r') {
            int after = get();
            if (after != '\n') {
                unget(after);
                text += "\\\r";
            }
        } else {
            text.push_back('\\');
            unget(next);
        }
    }
}

// <...> with nested angle brackets; the outer pair is not part of the text.
void Lexer::scanHtml() {
    tok_->kind = Tok::Id;
    tok_->form = IdForm::Html;
    int depth = 1;
    for (;;) {
        int c = get();
        if (c == EOF)
            throw SyntaxError{tok_->line, {}, "unterminated HTML string"};
        if (c == '\0')
            fail("<" + tok_->text, tok_->line);
        if (c == '<') {
            ++depth;
        } else if (c == '>' && --depth == 0) {
            return;
        }
        tok_->text.push_back(char(c));
    }
}

void Lexer::scanWord(int c) {
    while (isIdChar(c)) {
        tok_->text.push_back(char(c));
        c = get();
    }
    unget(c);
    tok_->kind = keywordOf(tok_->text);
}

}  // namespace nodix
