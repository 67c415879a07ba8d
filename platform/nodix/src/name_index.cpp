#include "name_index.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace nodix {

namespace {

// Below this a table comes from the heap: a stream of many small graphs
// should not cost a system call per graph.
constexpr size_t kMappedFrom = size_t(1) << 20;
// Huge pages only back whole, aligned 2 MB ranges of a mapping.
constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

void *allocTable(size_t bytes) {
    if (bytes < kMappedFrom) {
        // Tables are powers of two of at least a cache line.
        void *p = std::aligned_alloc(64, bytes);
        if (!p)
            throw std::bad_alloc();
        return std::memset(p, 0, bytes);
    }
    // Over-map by a huge page, then give back what lies outside the aligned
    // range.
    size_t mapped = bytes + kHugePage;
    void *raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    auto start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    if (uintptr_t end = start + mapped; end > aligned + bytes)
        munmap(reinterpret_cast<void *>(aligned + bytes), end - (aligned + bytes));
    void *p = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

void freeTable(void *p, size_t bytes) {
    if (!p)
        return;
    if (bytes < kMappedFrom)
        std::free(p);
    else
        munmap(p, bytes);
}

}  // namespace nodix
