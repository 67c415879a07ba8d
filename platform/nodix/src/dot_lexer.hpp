// Tokens of the DOT language, read from a stdio stream.
//
// The lexer works on a buffer of its own, filled in blocks: from the
// stream's read buffer (no call per character), or, once a graph in a
// regular file has shown itself big, straight from the file (pread(), from
// where the stream stood; a second thread reads each block of a big file
// while the one before is scanned, into a buffer that then becomes the
// lexer's).  The buffer ends with a NUL sentinel, so the scanning loops need
// no bounds checks, and token texts are views into it.
//
// Most statements of a big graph are plain node and edge statements; the
// lexer reads those whole, straight from the buffer, a batch at a time
// (statements()), hashing the node names and starting to load the index
// slots their lookups will read: on big graphs these lookups miss the
// caches, and this way the misses of many lookups overlap.  Anything else
// is read as tokens, scanned when the parser asks for them (it looks at a
// few at once).
//
// The lexer never reads a token past the brace that closes the graph's
// body; when the graph is complete, the bytes taken beyond that brace are
// given back, or the stream is set after the brace (finish()), so a stream
// holding several graphs is left exactly after the graph just read.  An
// error met while scanning ahead is raised only when the parser reaches it.
#pragma once

#include "strings.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodix {

enum class Tok : uint8_t {
    End,
    Id,
    LBrace, RBrace, LBracket, RBracket,
    Semi, Comma, Equal, Colon, Plus,
    Arrow,   // ->
    Dashes,  // --
    KwStrict, KwGraph, KwDigraph, KwSubgraph, KwNode, KwEdge,
};

enum class IdForm : uint8_t { Plain, Numeral, Quoted, Html };

struct Token {
    Tok kind = Tok::End;
    IdForm form = IdForm::Plain;
    bool lineStart = false;  // only blanks before the token on its line
    int line = 0;
    std::string_view text;  // identifier text without quotes, or the symbol itself
    const char *begin = nullptr;  // where the token starts in the buffer; null once it no longer needs it
    uint64_t hash = 0;      // hashText(text), for identifiers
    std::string own;        // what `text` views when it is not in the buffer
};

// An identifier of a statement read whole by the lexer (see
// Lexer::statement()): its text is valid until the next token is scanned.
struct Word {
    std::string_view text;
    uint64_t hash;  // hashText(text)
    bool html;
    uint8_t form;   // Str::form of the text, when known
};
struct WordAttr {
    Word name, value;
};
// "ID", "ID -> ID" or "ID -- ID", each with attribute lists or none.
struct Statement {
    bool edge;
    Word tail, head;  // head for edges only
    std::vector<WordAttr> attrs;
};

// A syntax error at a line; `detail` replaces the "near" text when set.
struct SyntaxError {
    int line;
    std::string near;
    std::string detail;
};

namespace detail {
struct Keyword {
    uint32_t head = 0, tail = 0;  // first and last four bytes
    Tok kind = Tok::Id;
};
constexpr uint32_t fourBytes(const char *w, size_t at) {
    return uint32_t(uint8_t(w[at])) | uint32_t(uint8_t(w[at + 1])) << 8 | uint32_t(uint8_t(w[at + 2])) << 16 |
           uint32_t(uint8_t(w[at + 3])) << 24;
}
constexpr Keyword keyword(const char *w, size_t n, Tok kind) { return {fourBytes(w, 0), fourBytes(w, n - 4), kind}; }
// By length; "edge" shares its length with "node".
inline constexpr Keyword kKeywords[9] = {
    {}, {}, {}, {},
    keyword("node", 4, Tok::KwNode), keyword("graph", 5, Tok::KwGraph), keyword("strict", 6, Tok::KwStrict),
    keyword("digraph", 7, Tok::KwDigraph), keyword("subgraph", 8, Tok::KwSubgraph),
};
inline constexpr Keyword kEdgeKeyword = keyword("edge", 4, Tok::KwEdge);
}  // namespace detail

// The keyword a word spells (case-insensitively), or Tok::Id.  Keywords
// are 4 to 8 letters long: the length picks the one candidate worth
// comparing, and two overlapping 4-byte loads, folded to lower case,
// compare it.  Folding sets bit 5 of every byte, which maps a byte to a
// lower-case letter only when it is that letter in either case.
inline Tok keywordOf(std::string_view s) {
    size_t n = s.size();
    if (n < 4 || n > 8)
        return Tok::Id;
    uint32_t head, tail;
    std::memcpy(&head, s.data(), 4);
    std::memcpy(&tail, s.data() + n - 4, 4);
    head |= 0x20202020;
    tail |= 0x20202020;
    const detail::Keyword &c = n == 4 && head == detail::kEdgeKeyword.head ? detail::kEdgeKeyword : detail::kKeywords[n];
    return head == c.head && tail == c.tail ? c.kind : Tok::Id;
}

class Lexer {
public:
    // `line` is the running line counter of the input (shared across the
    // graphs of one stream).
    Lexer(FILE *in, int &line);
    ~Lexer();
    Lexer(const Lexer &) = delete;
    Lexer &operator=(const Lexer &) = delete;

    // Where the node names met ahead are looked up.
    void setIndex(const NameIndex *index) { index_ = index; }

    // Reads the next statements whole, straight from the buffer, as long as
    // they are plain node and edge statements (those most graphs consist
    // of), up to `max`, and starts loading the node lookups they will need.
    // Needs no token pending (tokens looked at beyond the last statement
    // are put back when they can be).  Returns how many it read; it stops
    // before anything else, which the parser then reads token by token,
    // and before a comment or the end of the buffer, having consumed at
    // most blanks and comments.  The texts stay valid until the next token
    // or statement is read.  `directed` tells the edge operator.
    unsigned statements(bool directed, Statement *out, unsigned max);

    // The next token.  Its text stays valid until the token after it has
    // been consumed and another one looked at.
    const Token &peek() {
        if (count_ == 0 && !stop_) [[unlikely]]
            scanAhead(1);
        if (count_ == 0) [[unlikely]]
            throw *error_;  // scanning stops short only at an error
        return ring_[first_];
    }
    // The k-th token after the next one (peek() is at(0)), k < 8; null
    // when the input stops (or holds an error) before it.
    const Token *at(unsigned k) {
        if (count_ <= k) [[unlikely]] {
            if (!stop_)
                scanAhead(k + 1);
            if (count_ <= k)
                return nullptr;
        }
        return &ring_[(first_ + k) & kMask];
    }
    // Consumes the token returned by peek().
    void drop() {
        first_ = (first_ + 1) & kMask;
        --count_;
        havePrev_ = true;
    }
    void drop(unsigned n) {
        while (n--)
            drop();
    }
    // Gives the bytes read beyond the last token back to the stream.
    void finish();

private:
    void scanAhead(unsigned want);
    bool rewind();
    void skipBlanks();
    bool statement(bool directed, Statement &st);
    bool word(char *&p, int &line, bool &lineStart, Word &w, bool htmlToo) const;
    void scan(Token &tok);
    void scanToken(Token &tok);
    void skipSpaceAndComments();
    bool skipRestOfLine();
    void scanNumeral(Token &tok);
    void scanQuoted(Token &tok);
    void scanHtml(Token &tok);
    void scanWord(Token &tok);
    [[noreturn]] void fail(std::string near, int line);

    // Moves the bytes still needed (those of the tokens scanned and not yet
    // consumed, of the last one consumed and of the one being scanned) to
    // the front of the buffer and appends more from the stream.  False at
    // the end of the stream.
    bool refill();
    // The character at p_ + k (k < 3), reading more if needed; -1 at the end
    // of the stream.
    int ahead(size_t k) {
        if (p_ + k >= end_) [[unlikely]]
            return aheadSlow(k);
        return static_cast<unsigned char>(p_[k]);
    }
    int aheadSlow(size_t k);
    size_t take(char *dst, size_t max);
    template <class F>
    void forLiveTokens(F f);

    FILE *in_;
    int &line_;
    bool lineStart_ = true;  // only blanks seen since the last newline

    char *mem_ = nullptr;        // the buffer (malloc), of memSize_ bytes
    size_t memSize_ = 0;
    char *buf_ = nullptr;        // where the bytes read start in it
    size_t cap_ = 0;             // bytes it holds from buf_, not counting the sentinel
    char *p_ = nullptr;          // next byte to scan
    char *end_ = nullptr;        // end of the bytes read; *end_ == '\0'
    char *scanBegin_ = nullptr;  // where the token being scanned starts, or null
    char *tokStart_ = nullptr;   // first byte of its text not yet handled, or null
    bool eof_ = false;
    size_t lastTake_ = 0;        // bytes the last refill took from the stream
    size_t takeLimit_ = 256;     // grows with each refill, so small graphs read little ahead
    // A big graph in a regular file is read in large blocks straight from
    // the file (pread(), from where the stream stood), past the stream's
    // small buffer; the stream is set after the graph at the end (finish()).
    bool direct_ = false;
    int fd_ = -1;
    long long filePos_ = 0;      // where the next block starts in the file
    void startDirect();
    // Once a graph has shown itself big, the memory it will take is
    // faulted in ahead while it is read.
    size_t taken_ = 0;           // bytes taken from the input
    bool warmTried_ = false;
    WarmUp warm_;
    size_t expectedTables() const;
    // Blocks of a big file are read one ahead by a second thread.
    std::unique_ptr<struct ReadAhead> readAhead_;
    bool readAheadTried_ = false;

    // Tokens scanned but not yet consumed: count_ of them from first_; the
    // one before first_ is the last consumed.
    // Tokens are scanned when the parser asks for them (it looks at a few
    // at once), rarely more than four ahead.
    static constexpr unsigned kRing = 16, kMask = kRing - 1;
    Token ring_[kRing];
    unsigned first_ = 0, count_ = 0;
    bool havePrev_ = false;
    int depth_ = 0;         // braces open at the end of the last token scanned
    bool stop_ = false;     // scanned the end of input, the body's closing brace, or an error
    bool inBrackets_ = false;
    Tok lastKind_ = Tok::End;
    std::optional<SyntaxError> error_;  // met while scanning ahead
    const NameIndex *index_ = nullptr;

};

}  // namespace nodix
