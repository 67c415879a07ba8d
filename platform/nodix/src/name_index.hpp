// Nodes by name, with open addressing.  The reader looks up every node name
// it meets, in an order no cache can follow on big graphs, so a lookup is
// made to touch a single cache line: each slot keeps the full hash and, for
// names of up to kInline bytes (nearly all of them), the name itself, so a
// hit never reads the node.  Longer names are compared on the item.
//
// The slot table of a big graph is mapped with huge pages where the system
// allows it: random probes into tens of megabytes otherwise miss the TLB on
// nearly every lookup.
#pragma once

#include "flat_index.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>

namespace nodix {

// Zero-filled memory for large tables; the huge-page advice is only a hint.
void *allocTable(size_t bytes);
void freeTable(void *p, size_t bytes);

// Chunks for a graph's arena, from allocTable: a big graph is written into
// fresh memory at a high rate, and faulting it in by huge pages costs far
// fewer page faults than by 4 KB pages.
class HugePageResource : public std::pmr::memory_resource {
private:
    static size_t rounded(size_t bytes) { return (bytes + 63) & ~size_t(63); }
    void *do_allocate(size_t bytes, size_t) override { return allocTable(rounded(bytes)); }
    void do_deallocate(void *p, size_t bytes, size_t) override { freeTable(p, rounded(bytes)); }
    bool do_is_equal(const memory_resource &other) const noexcept override { return this == &other; }
};

template <class T>
class NameIndex {
public:
    NameIndex() = default;
    NameIndex(const NameIndex &) = delete;
    NameIndex &operator=(const NameIndex &) = delete;
    ~NameIndex() {
        freeTable(slots_, capacity_ * sizeof(Slot));
        freeTable(recent_, kRecent * sizeof(Slot));
    }

    // The item named `name` (hash `h`), or null; `sameLong(item)` compares
    // a name too long to be kept in the slot.
    template <class SameLong>
    T *find(std::string_view name, uint64_t h, SameLong sameLong) const {
        if (!slots_)
            return nullptr;
        // Names in a graph file come back often while they are fresh; a hit
        // here spares a cache miss in the big table.
        Slot *recent = recent_ ? &recent_[h & (kRecent - 1)] : nullptr;
        if (recent && recent->item && matches(*recent, name, h, sameLong))
            return recent->item;
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.item)
                return nullptr;
            if (matches(s, name, h, sameLong)) {
                if (recent)
                    *recent = s;
                return s.item;
            }
        }
    }

    // Adds an item known to be absent.
    void insert(std::string_view name, uint64_t h, T *item) {
        if ((count_ + 1) * 4 > capacity_ * 3)
            grow();
        Slot s{h, item, kLong, {}};
        if (name.size() <= kInline) {
            s.length = uint8_t(name.size());
            std::memcpy(s.key, name.data(), name.size());
        }
        place(s);
        ++count_;
    }

    // Starts loading the slot a lookup of hash `h` reads first.
    void prefetch(uint64_t h) const {
        if (slots_)
            __builtin_prefetch(&slots_[h & mask_]);
    }

private:
    static constexpr size_t kInline = 15;
    static constexpr uint8_t kLong = 0xff;  // the name is longer than kInline
    struct alignas(32) Slot {
        uint64_t hash;
        T *item;  // null in an empty slot
        uint8_t length;
        char key[kInline];
    };
    static_assert(sizeof(Slot) == 32);

    template <class SameLong>
    static bool matches(const Slot &s, std::string_view name, uint64_t h, SameLong &sameLong) {
        if (s.hash != h)
            return false;
        if (name.size() <= kInline)
            return s.length == name.size() && std::memcmp(s.key, name.data(), name.size()) == 0;
        return s.length == kLong && sameLong(*s.item);
    }
    void place(const Slot &s) {
        size_t i = s.hash & mask_;
        while (slots_[i].item)
            i = (i + 1) & mask_;
        slots_[i] = s;
    }
    void grow() {
        if (capacity_ >= 4 * kRecent && !recent_)
            recent_ = static_cast<Slot *>(allocTable(kRecent * sizeof(Slot)));  // only worth it for big tables
        Slot *old = slots_;
        size_t oldCapacity = capacity_;
        capacity_ = capacity_ ? capacity_ * 2 : 64;
        mask_ = capacity_ - 1;
        slots_ = static_cast<Slot *>(allocTable(capacity_ * sizeof(Slot)));
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i].item)
                place(old[i]);
        freeTable(old, oldCapacity * sizeof(Slot));
    }

    static constexpr size_t kRecent = 4096;
    Slot *slots_ = nullptr;
    size_t capacity_ = 0, mask_ = 0, count_ = 0;
    Slot *recent_ = nullptr;  // direct-mapped, by the low bits of the hash
};

}  // namespace nodix
