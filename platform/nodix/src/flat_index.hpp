// A hash index of pointers by text, with open addressing: the reader looks
// up every node name it meets, so this lookup has to be cheap.  Slots keep
// the full hash, so probing and growing never touch the items themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace nodix {

inline uint64_t hashText(std::string_view s) { return std::hash<std::string_view>()(s); }

template <class T>
class FlatIndex {
public:
    // The item with hash `h` for which `same(item)` holds, or null.
    template <class Same>
    T *find(uint64_t h, Same same) const {
        if (slots_.empty())
            return nullptr;
        // Names in a graph file come back often while they are fresh; a hit
        // here spares a cache miss in the big table.
        Slot *recent = recent_.empty() ? nullptr : &recent_[h & (kRecent - 1)];
        if (recent && recent->hash == h && recent->item && same(*recent->item))
            return recent->item;
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot &s = slots_[i];
            if (!s.item)
                return nullptr;
            if (s.hash == h && same(*s.item)) {
                if (recent)
                    *recent = s;
                return s.item;
            }
        }
    }
    // Adds an item known to be absent.
    void insert(uint64_t h, T *item) {
        if ((count_ + 1) * 3 > slots_.size() * 2)
            grow();
        place(h, item);
        ++count_;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        T *item = nullptr;
    };
    void place(uint64_t h, T *item) {
        size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        while (slots_[i].item)
            i = (i + 1) & mask;
        slots_[i] = Slot{h, item};
    }
    void grow() {
        if (slots_.size() >= 4 * kRecent && recent_.empty())
            recent_.resize(kRecent);  // only worth it for big tables
        std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &s : old)
            if (s.item)
                place(s.hash, s.item);
    }

    static constexpr size_t kRecent = 4096;
    std::vector<Slot> slots_;
    mutable std::vector<Slot> recent_;  // direct-mapped, by the low bits of the hash
    size_t count_ = 0;
};

}  // namespace nodix
