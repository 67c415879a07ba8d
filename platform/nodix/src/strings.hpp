// Strings of a graph, all in the graph's arena.
//
// Attribute names and values are interned in the graph's pool, so values
// compare by pointer and agxget can hand out stable C strings.  Node names
// are kept once each, beside the node's number and hash, and found through
// the node-name index; they never enter the pool.
#pragma once

#include "memory.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace nodix {

// How the writer writes a string, as noted in Str::form.
enum : uint8_t { kFormUnknown = 0, kFormBare = 1, kFormQuoted = 2 };

// A string record: an 8-byte header, then the text and a terminating NUL.
struct Str {
    uint32_t len;
    uint8_t html;          // an HTML-like string: written back between < and >
    mutable uint8_t form;  // the writer's note of how the text is written (0: not known yet)
    uint16_t spare;

    const char *data() const { return reinterpret_cast<const char *>(this + 1); }
    const char *c_str() const { return data(); }
    std::string_view view() const { return {data(), len}; }
    bool empty() const { return len == 0; }
};
static_assert(sizeof(Str) == 8);

// Copies a text into the arena as a Str, with `prefix` bytes (4-aligned)
// reserved before it.
inline Str *makeStr(Arena &arena, std::string_view text, bool html, size_t prefix = 0, uint8_t form = kFormUnknown) {
    if (text.size() > UINT32_MAX)
        throw std::bad_alloc();
    char *p = static_cast<char *>(arena.allocate(prefix + sizeof(Str) + text.size() + 1, 4));
    auto *s = reinterpret_cast<Str *>(p + prefix);
    s->len = uint32_t(text.size());
    s->html = html;
    s->form = form;
    s->spare = 0;
    char *d = p + prefix + sizeof(Str);
    if (!text.empty())
        std::memcpy(d, text.data(), text.size());
    d[text.size()] = '\0';
    return s;
}

namespace detail {
// a[0 .. n) == b[0 .. n), with loads inlined for short texts.
inline bool sameText(const char *a, const char *b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y)
                return false;
        }
        uint64_t x, y;
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 4);
        std::memcpy(&y0, b, 4);
        std::memcpy(&x1, a + n - 4, 4);
        std::memcpy(&y1, b + n - 4, 4);
        return x0 == y0 && x1 == y1;
    }
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}
inline uint64_t mum(uint64_t a, uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return uint64_t(r) ^ uint64_t(r >> 64);
}
inline uint64_t read8(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t read4(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace detail

// A fast 64-bit hash of texts: up to 8 bytes are folded into one word by
// two overlapping loads and mixed with two multiplications; longer texts
// go 16 bytes a step (after wyhash).
inline uint64_t hashText(std::string_view s) {
    using namespace detail;
    constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    const char *p = s.data();
    size_t n = s.size();
    if (n <= 8) {
        uint64_t v;
        if (n >= 4)
            v = read4(p) | (read4(p + n - 4) << 32);
        else if (n > 0)
            v = (uint64_t(uint8_t(p[0])) << 16) | (uint64_t(uint8_t(p[n >> 1])) << 8) | uint8_t(p[n - 1]);
        else
            v = 0;
        uint64_t h = (v ^ (n * k2)) * k0;
        h ^= h >> 29;
        h *= k1;
        return h ^ (h >> 32);
    }
    uint64_t seed = k0 ^ n;
    uint64_t a, b;
    if (n <= 16) {
        a = read8(p);
        b = read8(p + n - 8);
    } else {
        while (n > 16) {
            seed = mum(read8(p) ^ k1, read8(p + 8) ^ seed);
            p += 16;
            n -= 16;
        }
        a = read8(p + n - 16);
        b = read8(p + n - 8);
    }
    return mum(k1 ^ s.size(), mum(a ^ k1, b ^ seed) ^ k2);
}

// The interned attribute names and values of one graph.
class StringPool {
public:
    explicit StringPool(Arena &arena) : arena_(arena) { empty_ = intern({}, false); }
    StringPool(const StringPool &) = delete;
    StringPool &operator=(const StringPool &) = delete;

    const Str *intern(std::string_view text, bool html = false) { return intern(text, html, hashText(text)); }
    // The same, given hashText(text), and how the writer will write the
    // text when that is known already.
    const Str *intern(std::string_view text, bool html, uint64_t textHash, uint8_t form = kFormUnknown) {
        uint64_t h = textHash ^ html;
        if (!slots_.empty()) {
            size_t mask = slots_.size() - 1;
            for (size_t i = h & mask;; i = (i + 1) & mask) {
                const Slot &s = slots_[i];
                if (!s.item)
                    break;
                if (s.hash == h && s.item->html == html && s.item->len == text.size() &&
                    detail::sameText(s.item->data(), text.data(), text.size()))
                    return s.item;
            }
        }
        if ((count_ + 1) * 3 > slots_.size() * 2)
            grow();
        const Str *s = makeStr(arena_, text, html, 0, form);
        place(h, s);
        ++count_;
        return s;
    }
    // The same for a C string (not HTML-like).  Callers of the C interface
    // set the same few values over and over, often from one buffer that
    // holds a different text each time: the strings interned here lately
    // are kept by their first two bytes, and one whose text matches is
    // returned without measuring, hashing and probing.
    const Str *internCString(const char *text) {
        unsigned c0 = uint8_t(text[0]);
        unsigned c1 = c0 ? uint8_t(text[1]) : 0;  // (never past the NUL)
        size_t slot = (c0 + 7u * c1) % kRecentC;
        const Str *recent = recentC_[slot];
        if (recent && sameCString(*recent, text)) [[likely]]
            return recent;
        return internCStringSlow(text, slot);
    }
    const Str *empty() const { return empty_; }

private:
    // `s` has the text of the C string `text`.  `s` came from a C string,
    // so holds no NUL: a shorter `text` differs at its NUL, and is read no
    // further.
    static bool sameCString(const Str &s, const char *text) {
        const char *d = s.data();
        for (uint32_t i = 0; i < s.len; ++i)
            if (text[i] != d[i])
                return false;
        return text[s.len] == '\0';
    }
    // Out of line, so that the lookup above stays small enough to inline.
    __attribute__((noinline)) const Str *internCStringSlow(const char *text, size_t slot) {
        const Str *s = intern(std::string_view(text));
        recentC_[slot] = s;
        return s;
    }
    struct Slot {
        uint64_t hash = 0;
        const Str *item = nullptr;
    };
    void place(uint64_t h, const Str *item) {
        size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        while (slots_[i].item)
            i = (i + 1) & mask;
        slots_[i] = Slot{h, item};
    }
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 32 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &s : old)
            if (s.item)
                place(s.hash, s.item);
    }

    Arena &arena_;
    std::vector<Slot> slots_;
    size_t count_ = 0;
    const Str *empty_;
    static constexpr size_t kRecentC = 16;
    const Str *recentC_[kRecentC] = {};  // C strings interned lately (see above)
};

// Short names (up to kShortName bytes, written bare) are kept in a word of
// their own instead of a Str, in the node's record and in the index slot:
// (length << 1) | 1 in the low byte, the text, zero-padded, above.  A word
// with the low bit clear is a Str pointer instead.
inline constexpr size_t kShortName = 7;
inline uint64_t packName(std::string_view s) {
    const char *p = s.data();
    size_t n = s.size();
    uint64_t v;
    if (n >= 4) {
        v = detail::read4(p) | (detail::read4(p + n - 4) << (8 * (n - 4)));
    } else {
        v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= uint64_t(uint8_t(p[i])) << (8 * i);
    }
    return (v << 8) | (n << 1) | 1;
}

// Node names by text, with open addressing.  The reader looks up every
// node name it meets, in an order no cache can follow on big graphs, so a
// lookup should touch as few cache lines as possible: a slot holds the
// node's number, the high half of the name's hash (which places the slot,
// and tells names apart before their texts are compared), and the name
// itself when short (a hit reads nothing else) or its Str.
class NameIndex {
public:
    struct Slot {
        uint64_t key;   // (hash >> 32) << 32 | (node number + 1); 0 when empty
        uint64_t name;  // a packed short name, or a Str *
        bool used() const { return key != 0; }
        uint32_t seq() const { return uint32_t(key) - 1; }
        uint32_t high() const { return uint32_t(key >> 32); }
        bool isStr() const { return !(name & 1); }
        const Str *str() const { return reinterpret_cast<const Str *>(name); }
    };
    static_assert(sizeof(Slot) == 16);

    NameIndex() = default;
    NameIndex(const NameIndex &) = delete;
    NameIndex &operator=(const NameIndex &) = delete;
    ~NameIndex() { release(); }

    // The slot holding the name, or the empty slot where it belongs.  Names
    // met lately are found in a small direct-mapped table first (which
    // the caches hold): most graphs name the same few nodes again and
    // again within a stretch of text, while the big table is missed on
    // nearly every probe.
    __attribute__((always_inline)) Slot *find(std::string_view name, uint64_t h) {
        if (count_ + 1 > limit_) [[unlikely]]
            makeRoom();
        uint32_t high = uint32_t(h >> 32);
        uint64_t packed = name.size() <= kShortName ? packName(name) : 0;
        Slot &recent = recent_[h & recentMask_];
        if (recent.high() == high && recent.used() && matches(recent, name, packed))
            return &recent;
        for (size_t i = high & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.used()) {
                lastRecent_ = &recent;
                return &s;
            }
            if (s.high() == high && matches(s, name, packed)) {
                recent = Slot{s.key, s.name};
                return &s;
            }
        }
    }
    // Fills the empty slot returned by find(): node `seq`, named by `str`
    // or, when it is null, by the short name itself.
    void fill(Slot *slot, uint32_t seq, std::string_view name, uint64_t h, const Str *str) {
        // Both copies from registers: reading the slot back would wait for
        // the stores into it (a line that is rarely in the caches).
        Slot s{((h >> 32) << 32) | (uint64_t(seq) + 1), str ? reinterpret_cast<uintptr_t>(str) : packName(name)};
        *slot = s;
        *lastRecent_ = s;
        ++count_;
    }
    // Starts loading the slot a lookup of hash `h` reads first ...
    void prefetch(uint64_t h) const {
        if (slots_)
            __builtin_prefetch(&slots_[(h >> 32) & mask_]);
    }
    // ... and, once that has arrived, the name it points to (if not held).
    void prefetchName(uint64_t h) const {
        if (!slots_)
            return;
        const Slot &s = slots_[(h >> 32) & mask_];
        if (s.used() && s.isStr() && s.high() == uint32_t(h >> 32))
            __builtin_prefetch(s.str());
    }
    // Frees the table (the graph is complete; nothing looks names up any more).
    void release() {
        freeTable(slots_, capacity_ * sizeof(Slot));
        slots_ = nullptr;
        capacity_ = mask_ = count_ = limit_ = full_ = 0;
        if (recent_ != &oneRecent_)
            freeTable(recent_, kRecent * sizeof(Slot));
        recent_ = &oneRecent_;
        recentMask_ = 0;
        oneRecent_ = Slot{};
    }

private:
    static bool matches(const Slot &s, std::string_view name, uint64_t packed) {
        if (!s.isStr())  // a packed name holds its length
            return s.name == packed;
        const Str *str = s.str();
        return str->len == name.size() && detail::sameText(str->data(), name.data(), name.size());
    }
    static constexpr size_t kRecent = 8192;
    static size_t grownCapacity(size_t capacity) {
        // Big tables grow four times over: each growth places every name again.
        return capacity == 0 ? 64 : capacity < (size_t(1) << 16) ? capacity * 2 : capacity * 4;
    }
    void makeRoom();
    void grow();

    Slot *slots_ = nullptr;
    size_t capacity_ = 0, mask_ = 0, count_ = 0;
    // find() calls makeRoom() past limit_: first when the table is half
    // full, to have the next one made ready, then when it is full_.
    size_t limit_ = 0, full_ = 0;
    // The recent names, copies of slots: kRecent of them once the table is
    // big (grow()), a single one before.
    Slot oneRecent_{};
    Slot *recent_ = &oneRecent_;
    size_t recentMask_ = 0;
    Slot *lastRecent_ = nullptr;  // the recent entry of the last name not found
};

}  // namespace nodix
