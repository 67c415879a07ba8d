#include "strings.hpp"

namespace nodix {

void NameIndex::grow() {
    // Big tables grow four times over: each growth places every name again.
    size_t capacity = capacity_ == 0 ? 64 : capacity_ < (size_t(1) << 16) ? capacity_ * 2 : capacity_ * 4;
    if (capacity >= 4 * kRecent && recent_ == &oneRecent_) {
        recent_ = static_cast<Slot *>(allocTable(kRecent * sizeof(Slot)));
        recentMask_ = kRecent - 1;
    }
    size_t mask = capacity - 1;
    auto *slots = static_cast<Slot *>(allocTable(capacity * sizeof(Slot)));
    for (size_t i = 0; i < capacity_; ++i) {
        const Slot &s = slots_[i];
        if (!s.used())
            continue;
        size_t j = s.high() & mask;
        while (slots[j].used())
            j = (j + 1) & mask;
        slots[j] = s;
    }
    freeTable(slots_, capacity_ * sizeof(Slot));
    slots_ = slots;
    capacity_ = capacity;
    mask_ = mask;
    limit_ = capacity / 4 * 3;
}

}  // namespace nodix
