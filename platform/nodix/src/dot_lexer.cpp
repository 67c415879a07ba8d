#include "dot_lexer.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nodix {

namespace {

// ASCII classes, independent of the locale.
enum : uint8_t {
    kIdChar = 1,      // letters, digits, '_', bytes from 0x80
    kDigit = 2,
    kBlank = 4,       // ' ', \t, \r, \f, \v (not \n)
    kQuoteStop = 8,   // ends a plain run in a quoted string: " \ \n NUL
    kHtmlStop = 16,   // ends a plain run in an HTML string: < > \n NUL
    kIdStart = 32,
    kSkipStart = 64,  // may start blanks or a comment: blanks, \n, NUL, #, /
    kSymbol = 128,    // a token of one character: { } [ ] ; , = : +
};

struct Classes {
    uint8_t c[256] = {};
    constexpr Classes() {
        for (int i = 0; i < 256; ++i) {
            bool letter = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || i == '_' || i >= 0x80;
            bool digit = i >= '0' && i <= '9';
            if (letter)
                c[i] |= kIdStart | kIdChar;
            if (digit)
                c[i] |= kDigit | kIdChar;
            if (i == ' ' || i == '\t' || i == '\r' || i == '\f' || i == '\v')
                c[i] |= kBlank;
            if (i == '"' || i == '\\' || i == '\n' || i == 0)
                c[i] |= kQuoteStop;
            if (i == '<' || i == '>' || i == '\n' || i == 0)
                c[i] |= kHtmlStop;
            if ((c[i] & kBlank) || i == '\n' || i == 0 || i == '#' || i == '/')
                c[i] |= kSkipStart;
            if (i == '{' || i == '}' || i == '[' || i == ']' || i == ';' || i == ',' || i == '=' || i == ':' || i == '+')
                c[i] |= kSymbol;
        }
    }
};
constexpr Classes kClasses;

inline uint8_t cls(char c) { return kClasses.c[static_cast<unsigned char>(c)]; }

// The end of the run of identifier characters (kIdChar) from `q`.  The
// buffer's sentinel ends every run, and 16 bytes are read at a time (the
// buffer's slack after the sentinel allows it): a byte at a time, the end
// of each name would be a branch the processor cannot foresee.
__attribute__((always_inline)) inline char *idEnd(char *q) {
#if defined(__SSE2__)
    // A range [lo, lo + n) is tested with one signed compare after moving
    // lo to -128.
    auto in = [](__m128i v, char lo, int n) {
        return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(char(-128 - lo))), _mm_set1_epi8(char(-128 + n)));
    };
    for (;; q += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        __m128i letter = in(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26);  // either case
        __m128i digit = in(x, '0', 10);
        // Bytes from 0x80 are negative as signed bytes.
        __m128i other = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')), _mm_cmplt_epi8(x, _mm_setzero_si128()));
        unsigned id = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), other)));
        if (id != 0xffff)
            return q + __builtin_ctz(~id);
    }
#else
    while (cls(*q) & kIdChar)
        ++q;
    return q;
#endif
}

// Skips blanks and line breaks, counting the lines; stops at anything else
// (comments and the end of the buffer are left to the caller).  The state
// is the caller's locals: the scanning loops keep theirs in registers.
__attribute__((always_inline)) inline void skipBlankRun(char *&p, int &line, bool &lineStart) {
    for (;;) {
        char c = *p;
        if (cls(c) & kBlank) {
            ++p;
        } else if (c == '\n') {
            ++line;
            lineStart = true;
            ++p;
        } else {
            return;
        }
    }
}

struct Symbol {
    Tok kind = Tok::End;
    const char *text = nullptr;
};
struct Symbols {
    Symbol s[256];
    constexpr Symbols() {
        s[int('{')] = {Tok::LBrace, "{"};
        s[int('}')] = {Tok::RBrace, "}"};
        s[int('[')] = {Tok::LBracket, "["};
        s[int(']')] = {Tok::RBracket, "]"};
        s[int(';')] = {Tok::Semi, ";"};
        s[int(',')] = {Tok::Comma, ","};
        s[int('=')] = {Tok::Equal, "="};
        s[int(':')] = {Tok::Colon, ":"};
        s[int('+')] = {Tok::Plus, "+"};
    }
    const Symbol &operator[](unsigned char c) const { return s[c]; }
};
constexpr Symbols kSymbols;

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMaxTake = size_t(64) << 10;
constexpr size_t kDirectTake = size_t(1) << 20;  // blocks read straight from a regular file
// Input from which a graph counts as big enough to warm its memory ahead.
constexpr size_t kWarmFrom = size_t(256) << 10;
constexpr size_t kSlack = 16;  // beyond the sentinel, so no scan ever reads past the allocation
// Bytes kept for the texts of live tokens before they take copies instead.
constexpr size_t kMaxPinned = size_t(256) << 10;

}  // namespace

Lexer::Lexer(FILE *in, int &line) : in_(in), line_(line) {
    mem_ = buf_ = static_cast<char *>(std::malloc(kInitialBuffer + 1 + kSlack));
    if (!buf_)
        throw std::bad_alloc();
    memSize_ = kInitialBuffer + 1 + kSlack;
    cap_ = kInitialBuffer;
    p_ = end_ = buf_;
    std::memset(end_, 0, 1 + kSlack);
}

// The next block of a big file being read directly, read by a second
// thread while the one before is scanned: the kernel's copy from the page
// cache is then made on the other processor.  The block is read into a
// buffer laid out like the lexer's, after kFront bytes of room, so that
// the lexer can take the whole buffer in exchange for its own (exchange()),
// the bytes it keeps put in front of the block; or it copies the block
// (takeInto()).  A block that is not the one asked for, or a read that
// failed or found the end, leaves the reading to the caller, which meets
// the same result as it always did.
struct ReadAhead {
    // Room before the block for the bytes the lexer keeps (the statement
    // cut by the end of the last block, as a rule).
    static constexpr size_t kFront = size_t(64) << 10;

    std::mutex mutex;
    std::condition_variable changed;
    char *buffer = nullptr;  // the block is read at buffer + kFront
    size_t bufferSize = 0, blockSize = 0;
    int fd = -1;
    long long pos = -1;   // where the block requested starts
    ssize_t got = -1;     // what was read, once `ready`
    bool ready = false, stop = false;
    std::thread thread;

    static size_t bytesFor(size_t block) { return kFront + block + 1 + kSlack; }

    // Check started(): without memory or a thread there is none.
    ReadAhead(int f, size_t n) : bufferSize(bytesFor(n)), blockSize(n), fd(f) {
        buffer = static_cast<char *>(std::malloc(bufferSize));
        if (buffer)
            thread = helperThread([this] { run(); });
    }
    bool started() const { return thread.joinable(); }
    ~ReadAhead() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            changed.notify_all();
            thread.join();
        }
        std::free(buffer);
    }
    void request(long long at) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pos = at;
            ready = false;
        }
        changed.notify_all();
    }
    // The block at `at`: its size once read, or -1 when it is not the one
    // requested or the read failed (the caller then reads itself).
    ssize_t wait(std::unique_lock<std::mutex> &lock, long long at) {
        if (pos != at)
            return -1;
        changed.wait(lock, [this] { return ready; });
        return got > 0 ? got : -1;
    }
    // The block at `at`, copied to dst: its size, or -1 (see wait()).
    ssize_t takeInto(char *dst, long long at) {
        std::unique_lock<std::mutex> lock(mutex);
        ssize_t n = wait(lock, at);
        if (n > 0)
            std::memcpy(dst, buffer + kFront, size_t(n));
        return n;
    }
    // The buffer holding the block at `at`, given for `mem` (of `size`
    // bytes, large enough to read a block into): the size of the block,
    // or -1 with nothing exchanged (see wait()).  The next block is read
    // into `mem` once requested.
    ssize_t exchange(char *&mem, size_t &size, long long at) {
        std::unique_lock<std::mutex> lock(mutex);
        ssize_t n = size >= bytesFor(blockSize) ? wait(lock, at) : -1;
        if (n > 0) {
            std::swap(mem, buffer);
            std::swap(size, bufferSize);
        }
        return n;
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop || (pos >= 0 && !ready); });
            if (stop)
                return;
            long long at = pos;
            char *block = buffer + kFront;
            lock.unlock();
            ssize_t n;
            do
                n = pread(fd, block, blockSize, off_t(at));
            while (n < 0 && errno == EINTR);
            lock.lock();
            if (pos == at) {
                got = n;
                ready = true;
                changed.notify_all();
            }
        }
    }
};

Lexer::~Lexer() { std::free(mem_); }

// Takes up to `max` bytes that the stream holds in its read buffer, making
// it read when it holds none.  With glibc the read buffer is open to us;
// elsewhere the stream is read a byte at a time.
size_t Lexer::take(char *dst, size_t max) {
    if (direct_) {
        // Blocks of the largest size: the graph is big.
        if (max == kDirectTake) {
            if (!readAheadTried_) {
                readAheadTried_ = true;
                readAhead_ = std::make_unique<ReadAhead>(fd_, kDirectTake);
                if (readAhead_->started())
                    readAhead_->request(filePos_);
                else
                    readAhead_.reset();
            }
            if (ssize_t n = readAhead_ ? readAhead_->takeInto(dst, filePos_) : -1; n > 0) {
                filePos_ += n;
                readAhead_->request(filePos_);
                return size_t(n);
            }
        }
        for (;;) {
            ssize_t n = pread(fd_, dst, max, off_t(filePos_));
            if (n >= 0) {
                filePos_ += n;
                return size_t(n);
            }
            if (errno != EINTR)
                break;
        }
        // A failed read: back to the stream, which meets the failure
        // again and records it as its own.
        direct_ = false;
        if (fseeko(in_, off_t(filePos_), SEEK_SET) != 0)
            return 0;
    }
#if defined(__GLIBC__)
    if (in_->_IO_read_ptr >= in_->_IO_read_end) {
        int c = getc_unlocked(in_);
        if (c == EOF)
            return 0;
        --in_->_IO_read_ptr;  // the byte just read is still in the buffer
    }
    size_t n = size_t(in_->_IO_read_end - in_->_IO_read_ptr);
    if (n > max)
        n = max;
    std::memcpy(dst, in_->_IO_read_ptr, n);
    in_->_IO_read_ptr += n;
    return n;
#else
    int c = getc_unlocked(in_);
    if (c == EOF)
        return 0;
    *dst = char(c);
    return 1;
#endif
}

void Lexer::finish() {
    size_t back = size_t(end_ - p_);
    if (direct_) {
        // The stream goes where the graph ends; at the end of the file it
        // also notes the end, as reading there would have.
        fseeko(in_, off_t(filePos_ - (long long)back), SEEK_SET);
        if (back == 0 && eof_) {
            int c = getc_unlocked(in_);
            if (c != EOF)
                ungetc(c, in_);
        }
        end_ = p_;
        *end_ = '\0';
        return;
    }
    if (back == 0)
        return;
#if defined(__GLIBC__)
    // Everything after the last token came with the last refill, whose
    // bytes are still in the stream's buffer.
    size_t inBuffer = back < lastTake_ ? back : lastTake_;
    in_->_IO_read_ptr -= inBuffer;
    back -= inBuffer;
#endif
    while (back > 0)
        ungetc(static_cast<unsigned char>(p_[--back]), in_);
    end_ = p_;
    *end_ = '\0';
}

template <class F>
void Lexer::forLiveTokens(F f) {
    if (havePrev_)
        f(ring_[(first_ - 1) & kMask]);
    for (unsigned i = 0; i < count_; ++i)
        f(ring_[(first_ + i) & kMask]);
}

bool Lexer::refill() {
    if (eof_)
        return false;
    // Keep the bytes of the live tokens (they are in stream order, so the
    // first that still needs the buffer starts the bytes to keep) and of
    // the token being scanned.
    char *keep = scanBegin_ ? scanBegin_ : tokStart_ ? tokStart_ : p_;
    const char *oldest = nullptr;
    forLiveTokens([&](const Token &t) {
        if (!oldest && t.begin)
            oldest = t.begin;
    });
    if (oldest && size_t(keep - oldest) > kMaxPinned) {
        // Far back (a long comment between them): the live tokens take
        // copies of their texts instead.
        auto inBuffer = [&](const char *q) { return q >= buf_ && q <= end_; };
        forLiveTokens([&](Token &t) {
            if (t.begin && inBuffer(t.text.data()) && !t.text.empty()) {
                t.own.assign(t.text);
                t.text = t.own;
            }
            t.begin = nullptr;
        });
        oldest = nullptr;
    }
    if (oldest)
        keep = const_cast<char *>(oldest);
    size_t kept = size_t(end_ - keep);
    // A block read ahead comes in a buffer of its own, which takes the
    // kept bytes in front of it and becomes the lexer's; otherwise the kept
    // bytes go to the start of the buffer, and the new ones after them.
    ssize_t exchanged = -1;
    if (readAhead_ && direct_ && takeLimit_ == kDirectTake && kept <= ReadAhead::kFront)
        exchanged = readAhead_->exchange(mem_, memSize_, filePos_);
    if (exchanged > 0) {
        buf_ = mem_ + ReadAhead::kFront - kept;
        std::memcpy(buf_, keep, kept);
    } else {
        buf_ = mem_;
        if (keep != buf_ && kept)
            std::memmove(buf_, keep, kept);
    }
    cap_ = memSize_ - 1 - kSlack - size_t(buf_ - mem_);
    if (!direct_ && takeLimit_ >= kMaxTake)
        startDirect();
    size_t maxTake = direct_ ? kDirectTake : kMaxTake;
    size_t room = cap_ - kept;
    if (exchanged <= 0 && room < takeLimit_ && room < maxTake) {
        size_t cap = cap_ * 2;
        while (cap - kept < takeLimit_)
            cap *= 2;
        char *grown = static_cast<char *>(std::realloc(mem_, cap + 1 + kSlack));
        if (!grown)
            throw std::bad_alloc();
        mem_ = buf_ = grown;
        memSize_ = cap + 1 + kSlack;
        cap_ = cap;
        room = cap_ - kept;
    }
    // Pointers into the kept bytes move with them (by their offsets from
    // `keep`, taken as numbers: the old buffer may be gone).
    auto from = reinterpret_cast<uintptr_t>(keep), to = from + kept;
    auto moved = [&](const char *q) { return buf_ + (reinterpret_cast<uintptr_t>(q) - from); };
    auto isKept = [&](const char *q) {
        auto a = reinterpret_cast<uintptr_t>(q);
        return a >= from && a <= to;
    };
    forLiveTokens([&](Token &t) {
        if (!t.begin)
            return;
        if (isKept(t.text.data()))
            t.text = std::string_view(moved(t.text.data()), t.text.size());
        t.begin = moved(t.begin);
    });
    p_ = moved(p_);
    if (tokStart_)
        tokStart_ = moved(tokStart_);
    if (scanBegin_)
        scanBegin_ = moved(scanBegin_);
    end_ = buf_ + kept;
    size_t want = room < takeLimit_ ? room : takeLimit_;
    if (takeLimit_ < (direct_ ? kDirectTake : kMaxTake))
        takeLimit_ *= 2;
    size_t n;
    if (exchanged > 0) {
        // The block is in place already.
        n = size_t(exchanged);
        filePos_ += exchanged;
        readAhead_->request(filePos_);
    } else {
        n = take(end_, want);
    }
    lastTake_ = n;
    taken_ += n;
    if (taken_ >= kWarmFrom && !warmTried_) {
        warmTried_ = true;
        warm_.start(expectedTables());
    }
    end_ += n;
    std::memset(end_, 0, 1 + kSlack);
    if (n == 0) {
        eof_ = true;
        return false;
    }
    return true;
}

// Once a graph has shown itself big (the refills have grown to their
// largest), a regular file is read directly from the next byte the stream
// would hand out.  Pipes and terminals keep being read through the stream,
// which never waits for more than it needs.
void Lexer::startDirect() {
    int fd = fileno(in_);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    off_t pos = ftello(in_);
    if (pos < 0)
        return;
    direct_ = true;
    fd_ = fd;
    filePos_ = pos;
}

// Table memory a graph is likely to take, from what is left of a regular
// file being read directly: some three times the text, as graphs of short
// names take.  0 when the input's size is not known.
size_t Lexer::expectedTables() const {
    struct stat st;
    if (!direct_ || fstat(fd_, &st) != 0 || st.st_size < filePos_)
        return 0;
    return 3 * size_t(st.st_size - filePos_) + (size_t(16) << 20);
}

int Lexer::aheadSlow(size_t k) {
    while (p_ + k >= end_) {
        // Keep what lies before p_ + k as part of a token.
        char *saved = tokStart_;
        if (!tokStart_)
            tokStart_ = p_;
        bool more = refill();
        if (!saved)
            tokStart_ = nullptr;
        if (!more)
            return -1;
    }
    return static_cast<unsigned char>(p_[k]);
}

void Lexer::fail(std::string near, int line) { throw SyntaxError{line, std::move(near), {}}; }

// Skips past the next line break (a comment or preprocessor line); false
// when that reached the end of the stream.
bool Lexer::skipRestOfLine() {
    for (;;) {
        const char *nl = static_cast<const char *>(std::memchr(p_, '\n', size_t(end_ - p_)));
        if (nl) {
            p_ = const_cast<char *>(nl) + 1;
            ++line_;
            break;
        }
        p_ = end_;
        if (!refill())
            break;
    }
    lineStart_ = true;
    return !(p_ == end_ && eof_);
}

void Lexer::skipSpaceAndComments() {
    for (;;) {
        char c = *p_;
        if (cls(c) & kBlank) {
            ++p_;
            continue;
        }
        if (c == '\n') {
            ++line_;
            lineStart_ = true;
            ++p_;
            continue;
        }
        if (c == '\0' && p_ == end_) {
            if (refill())
                continue;
            return;  // the end of the stream
        }
        if (c == '#' && lineStart_) {
            // a preprocessor line: ignored up to its end
            ++p_;
            if (!skipRestOfLine())
                return;
            continue;
        }
        if (c == '/') {
            int next = ahead(1);
            if (next == '/') {
                p_ += 2;
                if (!skipRestOfLine())
                    return;
                continue;
            }
            if (next == '*') {
                int startLine = line_;
                p_ += 2;
                char prev = 0;
                for (;;) {
                    char d = *p_;
                    if (d == '\0' && p_ == end_) {
                        if (!refill())
                            throw SyntaxError{startLine, {}, "unterminated comment"};
                        continue;
                    }
                    ++p_;
                    if (d == '\n')
                        ++line_;
                    else if (d == '/' && prev == '*')
                        break;
                    prev = d;
                }
                lineStart_ = false;
                continue;
            }
            fail("/", line_);  // a lone slash is no token of the language
        }
        return;
    }
}

// Puts back the tokens scanned and not consumed, when that is simple: all
// of them still in the buffer, none a brace, bracket or the end (which
// change the scanning state) and no error met.  Scanning them again gives
// the same tokens.
bool Lexer::rewind() {
    if (error_)
        return false;
    for (unsigned i = 0; i < count_; ++i) {
        const Token &t = ring_[(first_ + i) & kMask];
        switch (t.kind) {
        case Tok::LBrace:
        case Tok::RBrace:
        case Tok::LBracket:
        case Tok::RBracket:
        case Tok::End: return false;
        default: break;
        }
        if (!t.begin)
            return false;
    }
    const Token &first = ring_[first_];
    p_ = const_cast<char *>(first.begin);
    line_ = first.line;
    lineStart_ = first.lineStart;
    stop_ = false;
    count_ = 0;
    return true;
}

// An identifier of a statement read whole: a word (not a keyword), a
// numeral, a quoted string without backslashes or line breaks, or (with
// htmlToo) an HTML string; it must end before the end of the buffer.
// Advances p past it.
__attribute__((always_inline)) inline bool Lexer::word(char *&p, int &line, bool &lineStart, Word &w,
                                                    bool htmlToo) const {
    char *start = p, *q;
    char c = *p;
    uint8_t k = cls(c);
    if (k & kIdStart) {
        q = idEnd(start + 1);
        if (q == end_)
            return false;
        w.text = std::string_view(start, size_t(q - start));
        if (keywordOf(w.text) != Tok::Id)
            return false;
        w.html = false;
        w.form = kFormBare;
        p = q;
    } else if ((k & kDigit) || c == '.' || (c == '-' && ((cls(p[1]) & kDigit) || p[1] == '.'))) {
        // [-]?(.[0-9]+ | [0-9]+(.[0-9]*)?)
        q = start + (c == '-');
        bool digits = false;
        while (cls(*q) & kDigit)
            ++q, digits = true;
        if (*q == '.') {
            ++q;
            while (cls(*q) & kDigit)
                ++q, digits = true;
        }
        if (!digits || q == end_)
            return false;
        w.text = std::string_view(start, size_t(q - start));
        w.html = false;
        w.form = kFormBare;
        p = q;
    } else if (c == '"') {
        q = start + 1;
        while (!(cls(*q) & kQuoteStop))
            ++q;
        if (*q != '"')
            return false;  // a backslash, a line break, a NUL or the end of the buffer
        w.text = std::string_view(start + 1, size_t(q - start - 1));
        w.html = false;
        w.form = kFormUnknown;
        p = q + 1;
    } else if (c == '<' && htmlToo) {
        q = start + 1;
        int depth = 1, lines = 0;
        for (;; ++q) {
            char d = *q;
            if (d == '\0')
                return false;  // a NUL or the end of the buffer
            if (d == '\n')
                ++lines;
            else if (d == '<')
                ++depth;
            else if (d == '>' && --depth == 0)
                break;
        }
        w.text = std::string_view(start + 1, size_t(q - start - 1));
        w.html = true;
        w.form = kFormUnknown;
        line += lines;
        p = q + 1;
    } else {
        return false;
    }
    w.hash = hashText(w.text);
    lineStart = false;
    return true;
}

__attribute__((always_inline)) inline bool Lexer::statement(bool directed, Statement &st) {
    char *p = p_;
    int line = line_;
    bool lineStart = lineStart_;
    // Blanks and line breaks within the statement; anything else there
    // (comments, say) is left to the tokens.
    auto blanks = [&] { skipBlankRun(p, line, lineStart); };
    auto edgeOp = [&] { return p[0] == '-' && (p[1] == '>' || p[1] == '-'); };
    if (!word(p, line, lineStart, st.tail, false))
        return false;
    blanks();
    st.edge = false;
    st.attrs.clear();
    if (edgeOp()) {
        if ((p[1] == '>') != directed)
            return false;
        p += 2;
        lineStart = false;
        blanks();
        if (!word(p, line, lineStart, st.head, false))
            return false;
        st.edge = true;
        blanks();
        if (edgeOp())
            return false;  // a chain of edges
    }
    // (A port, an attribute of the graph, or a node's edges: tokens.)
    if (*p == ':' || *p == '=' || edgeOp())
        return false;
    while (*p == '[') {
        ++p;
        lineStart = false;
        blanks();
        for (;;) {
            if (*p == ']') {
                ++p;
                lineStart = false;
                break;
            }
            WordAttr &a = st.attrs.emplace_back();
            if (!word(p, line, lineStart, a.name, false))
                return false;
            blanks();
            if (*p != '=')
                return false;
            ++p;
            lineStart = false;
            blanks();
            if (!word(p, line, lineStart, a.value, true))
                return false;
            blanks();
            if (*p == ',' || *p == ';') {
                ++p;
                lineStart = false;
                blanks();
            }
        }
        blanks();
    }
    // The statement is complete when what follows is known not to extend
    // it: its semicolon, or the start of the next statement or of the
    // closing brace.
    char c = *p;
    if (c == ';') {
        ++p;
        lineStart = false;
    } else if (!(c == '}' || c == '"' || (cls(c) & (kIdStart | kDigit)))) {
        return false;
    }
    p_ = p;
    line_ = line;
    lineStart_ = lineStart;
    havePrev_ = false;
    lastKind_ = Tok::Semi;
    inBrackets_ = false;
    return true;
}

void Lexer::skipBlanks() {
    char *p = p_;
    int line = line_;
    bool lineStart = lineStart_;
    skipBlankRun(p, line, lineStart);
    p_ = p;
    line_ = line;
    lineStart_ = lineStart;
}

unsigned Lexer::statements(bool directed, Statement *out, unsigned max) {
    if (count_ != 0 && !rewind())
        return 0;
    if (stop_)
        return 0;
    // Blanks and comments before the first statement as scanning would skip
    // them (this may read more, and raises the errors scanning would raise).
    if (cls(*p_) & kSkipStart)
        skipSpaceAndComments();
    unsigned n = 0;
    while (n < max && statement(directed, out[n])) {
        if (index_) {
            index_->prefetch(out[n].tail.hash);
            if (out[n].edge)
                index_->prefetch(out[n].head.hash);
        }
        ++n;
        // Before the next one only blanks: a comment or the end of the
        // buffer ends the batch (reading more would move the texts of the
        // statements read).
        skipBlanks();
        if (cls(*p_) & kSkipStart)
            break;
    }
    return n;
}

void Lexer::scanAhead(unsigned want) {
    // The scanning state in locals (the line counter is shared through a
    // reference, which would make the compiler reload everything after
    // each change); written back around the calls that use the members.
    char *p = p_;
    const char *end = end_;
    int line = line_;
    bool lineStart = lineStart_;
    unsigned count = count_;
    unsigned slot = (first_ + count) & kMask;
    int depth = depth_;
    bool stop = stop_, inBrackets = inBrackets_;
    Tok lastKind = lastKind_;
    const NameIndex *index = index_;
    auto save = [&] {
        p_ = p;
        line_ = line;
        lineStart_ = lineStart;
        count_ = count;
    };
    auto load = [&] {
        p = p_;
        end = end_;
        line = line_;
        lineStart = lineStart_;
    };
    try {
        while (count < want && !stop) {
            Token &tok = ring_[slot];
            // Blanks and line breaks inline; comments and the end of the
            // buffer in skipSpaceAndComments().
            skipBlankRun(p, line, lineStart);
            uint8_t k = cls(*p);
            if (k & kSkipStart) [[unlikely]] {
                save();
                skipSpaceAndComments();
                load();
                k = cls(*p);
            }
            // The common tokens inline: a word that ends within the
            // buffer, a one-character symbol, an edge operator; the rest
            // in scan().
            tok.lineStart = lineStart;
            char *start = p;
            Tok kind;
            if (k & kIdStart) {
                char *q = idEnd(start + 1);
                if (q == end) [[unlikely]] {
                    save();
                    scan(tok);
                    load();
                    kind = tok.kind;
                } else {
                    std::string_view text(start, size_t(q - start));
                    kind = keywordOf(text);
                    tok.kind = kind;
                    tok.form = IdForm::Plain;
                    tok.line = line;
                    tok.text = text;
                    tok.begin = start;
                    lineStart = false;
                    p = q;
                }
            } else if (k & kSymbol) {
                const Symbol &sym = kSymbols[static_cast<unsigned char>(*start)];
                kind = sym.kind;
                tok.kind = kind;
                tok.form = IdForm::Plain;
                tok.line = line;
                tok.text = std::string_view(sym.text, 1);
                tok.begin = start;
                lineStart = false;
                p = start + 1;
            } else if (*start == '-' && (start[1] == '>' || start[1] == '-')) {
                kind = start[1] == '>' ? Tok::Arrow : Tok::Dashes;
                tok.kind = kind;
                tok.form = IdForm::Plain;
                tok.line = line;
                tok.text = kind == Tok::Arrow ? "->" : "--";
                tok.begin = start;
                lineStart = false;
                p = start + 2;
            } else {
                save();
                scan(tok);
                load();
                kind = tok.kind;
            }
            ++count;
            slot = (slot + 1) & kMask;
            if (kind == Tok::Id) {
                uint64_t h = hashText(tok.text);
                tok.hash = h;
                // Node names are never inside brackets or right after '='.
                if (!inBrackets && lastKind != Tok::Equal && index)
                    index->prefetch(h);
            } else {
                switch (kind) {
                case Tok::LBrace: ++depth; break;
                case Tok::RBrace: stop = --depth <= 0; break;
                case Tok::LBracket: inBrackets = true; break;
                case Tok::RBracket: inBrackets = false; break;
                case Tok::End: stop = true; break;
                default: break;
                }
            }
            lastKind = kind;
        }
    } catch (const SyntaxError &e) {
        // Thrown by scan() or skipSpaceAndComments(), after save().
        tokStart_ = scanBegin_ = nullptr;
        error_ = e;
        stop = true;
        load();
    }
    save();
    depth_ = depth;
    stop_ = stop;
    inBrackets_ = inBrackets;
    lastKind_ = lastKind;
}

// Any token, with the end of the buffer taken care of.
void Lexer::scan(Token &tok) {
    skipSpaceAndComments();
    tok.lineStart = lineStart_;
    lineStart_ = false;
    tok.form = IdForm::Plain;
    tok.line = line_;
    scanBegin_ = p_;
    scanToken(tok);
    tok.begin = scanBegin_;
    scanBegin_ = nullptr;
}

void Lexer::scanToken(Token &tok) {
    char c = *p_;
    auto symbol = [&](Tok kind, const char *text) {
        tok.kind = kind;
        tok.text = std::string_view(text, 1);
        ++p_;
    };
    switch (c) {
    case '\0':
        if (p_ == end_) {  // skipSpaceAndComments() stops here only at the end of the stream
            tok.kind = Tok::End;
            tok.text = {};
            return;
        }
        break;
    case '{': symbol(Tok::LBrace, "{"); return;
    case '}': symbol(Tok::RBrace, "}"); return;
    case '[': symbol(Tok::LBracket, "["); return;
    case ']': symbol(Tok::RBracket, "]"); return;
    case ';': symbol(Tok::Semi, ";"); return;
    case ',': symbol(Tok::Comma, ","); return;
    case '=': symbol(Tok::Equal, "="); return;
    case ':': symbol(Tok::Colon, ":"); return;
    case '+': symbol(Tok::Plus, "+"); return;
    case '"': scanQuoted(tok); return;
    case '<': scanHtml(tok); return;
    case '-': {
        int next = ahead(1);
        if (next == '>' || next == '-') {
            tok.kind = next == '>' ? Tok::Arrow : Tok::Dashes;
            tok.text = next == '>' ? "->" : "--";
            p_ += 2;
            return;
        }
        scanNumeral(tok);
        return;
    }
    default: break;
    }
    if (cls(c) & kIdStart)
        scanWord(tok);
    else if ((cls(c) & kDigit) || c == '.')
        scanNumeral(tok);
    else
        fail(std::string(1, c), tok.line);
}

// [-]?(.[0-9]+ | [0-9]+(.[0-9]*)?); a letter right after a numeral starts
// the next token.
void Lexer::scanNumeral(Token &tok) {
    tok.kind = Tok::Id;
    tok.form = IdForm::Numeral;
    tokStart_ = p_;
    bool digits = false;
    if (*p_ == '-')
        ++p_;
    auto scanDigits = [&] {
        for (;;) {
            while (cls(*p_) & kDigit) {
                ++p_;
                digits = true;
            }
            if (p_ != end_ || !refill())
                return;
        }
    };
    scanDigits();
    if (ahead(0) == '.') {
        ++p_;
        scanDigits();
    }
    std::string_view text(tokStart_, size_t(p_ - tokStart_));
    tokStart_ = nullptr;
    if (!digits)
        fail(std::string(text), tok.line);
    tok.text = text;
}

void Lexer::scanWord(Token &tok) {
    tokStart_ = p_;
    for (;;) {
        p_ = idEnd(p_);
        if (p_ != end_ || !refill())
            break;
    }
    tok.text = std::string_view(tokStart_, size_t(p_ - tokStart_));
    tokStart_ = nullptr;
    tok.kind = keywordOf(tok.text);
}

// Backslash sequences are kept as written, except \" (a quote), a
// backslash before a line break (a continuation, dropped) and \\ (kept
// whole, so it cannot end the string).  A string without backslashes is
// viewed in the buffer; one with them is built in the token's own text.
void Lexer::scanQuoted(Token &tok) {
    tok.kind = Tok::Id;
    tok.form = IdForm::Quoted;
    ++p_;  // the opening quote
    tokStart_ = p_;  // the bytes not yet copied to tok.own
    bool built = false;
    auto textSoFar = [&] {
        std::string s = built ? tok.own : std::string();
        s.append(tokStart_, size_t(p_ - tokStart_));
        return s;
    };
    for (;;) {
        while (!(cls(*p_) & kQuoteStop))
            ++p_;
        char c = *p_;
        if (c == '"') {
            if (built) {
                tok.own.append(tokStart_, size_t(p_ - tokStart_));
                tok.text = tok.own;
            } else {
                tok.text = std::string_view(tokStart_, size_t(p_ - tokStart_));
            }
            tokStart_ = nullptr;
            ++p_;
            return;
        }
        if (c == '\n') {
            ++line_;
            ++p_;
            continue;
        }
        if (c == '\0') {
            if (p_ == end_) {
                if (!refill()) {
                    tokStart_ = nullptr;
                    throw SyntaxError{tok.line, {}, "unterminated quoted string"};
                }
                continue;
            }
            std::string near = "\"" + textSoFar();
            tokStart_ = nullptr;
            fail(std::move(near), tok.line);
        }
        // A backslash: what follows decides.
        if (!built) {
            tok.own.clear();
            built = true;
        }
        tok.own.append(tokStart_, size_t(p_ - tokStart_));
        tokStart_ = p_;
        int next = ahead(1);
        if (next == '"') {
            tok.own.push_back('"');
            p_ += 2;
        } else if (next == '\\') {
            tok.own += "\\\\";
            p_ += 2;
        } else if (next == '\n') {
            ++line_;  // a continuation
            p_ += 2;
        } else if (next == '\r') {
            if (ahead(2) == '\n') {
                ++line_;
                p_ += 3;
            } else {
                tok.own += "\\\r";
                p_ += 2;
            }
        } else {
            tok.own.push_back('\\');  // what follows is read as usual
            p_ += 1;
        }
        tokStart_ = p_;
    }
}

// <...> with nested angle brackets; the outer pair is not part of the text.
void Lexer::scanHtml(Token &tok) {
    tok.kind = Tok::Id;
    tok.form = IdForm::Html;
    ++p_;
    tokStart_ = p_;
    int depth = 1;
    for (;;) {
        while (!(cls(*p_) & kHtmlStop))
            ++p_;
        char c = *p_;
        if (c == '\0') {
            if (p_ == end_) {
                if (!refill()) {
                    tokStart_ = nullptr;
                    throw SyntaxError{tok.line, {}, "unterminated HTML string"};
                }
                continue;
            }
            std::string near = "<" + std::string(tokStart_, size_t(p_ - tokStart_));
            tokStart_ = nullptr;
            fail(std::move(near), tok.line);
        }
        if (c == '\n') {
            ++line_;
        } else if (c == '<') {
            ++depth;
        } else if (--depth == 0) {
            tok.text = std::string_view(tokStart_, size_t(p_ - tokStart_));
            tokStart_ = nullptr;
            ++p_;
            return;
        }
        ++p_;
    }
}

}  // namespace nodix
