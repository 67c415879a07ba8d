#include "memory.hpp"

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

void *mapAligned(size_t bytes) {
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

}  // namespace

void *allocTable(size_t bytes) {
    if (bytes >= kMappedFrom)
        return mapAligned(bytes);
    // Tables are powers of two of at least a cache line.
    void *p = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
    if (!p)
        throw std::bad_alloc();
    return std::memset(p, 0, bytes);
}

void freeTable(void *p, size_t bytes) {
    if (!p)
        return;
    if (bytes >= kMappedFrom)
        munmap(p, bytes);
    else
        std::free(p);
}

Arena::~Arena() {
    while (blocks_) {
        Block *next = blocks_->next;
        if (blocks_->size >= kMappedFrom)
            munmap(blocks_, blocks_->size);
        else
            std::free(blocks_);
        blocks_ = next;
    }
}

void *Arena::grow(size_t size, size_t align) {
    size_t need = sizeof(Block) + size + align + kArenaSlack;
    size_t bytes = nextSize_;
    while (bytes < need)
        bytes *= 2;
    if (nextSize_ < kHugePage)
        nextSize_ *= 2;
    void *raw;
    if (bytes >= kMappedFrom) {
        raw = mapAligned(bytes);
    } else {
        raw = std::malloc(bytes);
        if (!raw)
            throw std::bad_alloc();
    }
    auto *b = static_cast<Block *>(raw);
    b->next = blocks_;
    b->size = bytes;
    blocks_ = b;
    cur_ = reinterpret_cast<uintptr_t>(b + 1);
    end_ = reinterpret_cast<uintptr_t>(b) + bytes - kArenaSlack;
    return allocate(size, align);
}

RecordStore::~RecordStore() {
    for (auto [p, bytes] : blocks_) {
        if (bytes >= kMappedFrom)
            munmap(p, bytes);
        else
            std::free(p);
    }
}

void RecordStore::addChunk() {
    // The first few chunks one by one; after that a big graph takes them
    // from 2 MB groups, which huge pages can back.
    constexpr size_t kSingles = 4;
    void *chunk;
    if (chunks_.size() < kSingles) {
        chunk = std::aligned_alloc(kChunkBytes, kChunkBytes);
        if (!chunk)
            throw std::bad_alloc();
        try {
            blocks_.emplace_back(chunk, kChunkBytes);
        } catch (...) {
            std::free(chunk);
            throw;
        }
    } else {
        if (groupNext_ == groupEnd_) {
            blocks_.reserve(blocks_.size() + 1);
            void *group = mapAligned(kHugePage);
            blocks_.emplace_back(group, kHugePage);
            groupNext_ = static_cast<char *>(group);
            groupEnd_ = groupNext_ + kHugePage;
        }
        chunk = groupNext_;
        groupNext_ += kChunkBytes;
    }
    chunks_.reserve(chunks_.size() + 1);
    auto *head = static_cast<ChunkHead *>(chunk);
    head->root = root_;
    head->firstSeq = count_;
    head->kind = kind_;
    chunks_.push_back(reinterpret_cast<Obj *>(static_cast<char *>(chunk) + kHeadBytes));
    next_ = chunks_.back();
    chunkEnd_ = next_ + kPerChunk;
}

}  // namespace nodix
