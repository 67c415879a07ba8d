/*
 * Grows the node-name index in two steps: past half full, makeRoom only passes the next table's
 * byte size to expectTable and raises limit_ to full_; past three quarters full, grow moves every
 * used slot into a table of grownCapacity slots.
 */
#include "strings.hpp"

namespace nodix {

void NameIndex::makeRoom() {
    if (count_ + 1 <= full_) {
        expectTable(grownCapacity(capacity_) * sizeof(Slot));
        limit_ = full_;
        return;
    }
    grow();
}

void NameIndex::grow() {
    size_t capacity = grownCapacity(capacity_);
    // Once the table reaches 4 * kRecent slots, the single recent entry gives way to kRecent of
    // them.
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
        // Slots are placed by the high half of the hash, the same start find() probes from.
        size_t j = s.high() & mask;
        while (slots[j].used())
            j = (j + 1) & mask;
        slots[j] = s;
    }
    freeTable(slots_, capacity_ * sizeof(Slot));
    slots_ = slots;
    capacity_ = capacity;
    mask_ = mask;
    // For 64 slots: full_ is 48 and limit_ is 32.
    full_ = capacity / 4 * 3;
    limit_ = capacity / 2;
}

}  // namespace nodix
