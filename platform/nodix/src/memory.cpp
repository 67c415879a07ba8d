#include "memory.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace nodix {

namespace {

// Below this a table comes from the heap: a stream of many small graphs
// should not cost a system call per graph.
constexpr size_t kMappedFrom = size_t(1) << 20;
// Huge pages only back whole, aligned 2 MB ranges of a mapping.
constexpr size_t kHugePage = size_t(2) << 20;

size_t roundToHuge(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// `bytes` (whole huge pages) of fresh memory, huge-page aligned, with
// huge-page advice; null when the system has none.  `flags` are added to
// the mapping's.
void *mapHuge(size_t bytes, int flags = 0) {
    // Over-map by a huge page, then give back what lies outside the aligned
    // range.
    size_t mapped = bytes + kHugePage;
    void *raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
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

void *mapFresh(size_t bytes) {
    void *p = mapHuge(bytes);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Mapped blocks given back are kept for the next ones instead of being
// unmapped: memory a graph has touched once costs no page faults (nor the
// kernel's zeroing) when it is used again, and a big graph frees and takes
// tables of tens of megabytes as it goes (the name index it drops when
// complete becomes the edge lists of a first walk).  Blocks are whole huge
// pages, so any part of one can be handed out or unmapped on its own.
class Recycler {
public:
    // A block of `bytes` (a multiple of kHugePage) from the kept ones, or
    // null.
    void *take(size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        Range *best = nullptr;
        for (Range &r : ranges_)
            if (r.bytes >= bytes && (!best || r.bytes < best->bytes))
                best = &r;
        if (!best)
            return nullptr;
        void *p = best->start;
        best->start = static_cast<char *>(best->start) + bytes;
        best->bytes -= bytes;
        kept_ -= bytes;
        if (best->bytes == 0) {
            *best = ranges_.back();
            ranges_.pop_back();
        }
        return p;
    }
    void give(void *p, size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kept_ + bytes <= kKeepAtMost && ranges_.size() < kRanges) {
                ranges_.push_back({p, bytes});
                kept_ += bytes;
                return;
            }
        }
        munmap(p, bytes);
    }

private:
    struct Range {
        void *start;
        size_t bytes;
    };
    static constexpr size_t kKeepAtMost = size_t(128) << 20;
    static constexpr size_t kRanges = 64;
    std::mutex mutex_;
    std::vector<Range> ranges_;  // reserved up front: give() must not throw
    size_t kept_ = 0;

public:
    Recycler() { ranges_.reserve(kRanges); }
};

Recycler &recycler() {
    static Recycler *r = new Recycler;  // never destroyed: blocks may be freed during exit
    return *r;
}

// The memory of a warm-up (WarmUp): one large mapping, reserved but not
// committed, handed out from its start in whole huge pages, and faulted in
// by a worker thread some way beyond what has been handed out (target()).
//
// The worker faults pages in by writing zeros into them, which is why it
// only ever writes memory not yet handed out, and a block is not handed out
// while the worker writes into it (take() waits for that page).  Writing
// goes through the fault handler under the lock of the mapping alone;
// asking the kernel to fault the range in (MADV_POPULATE_WRITE) holds the
// lock of the whole address space, and the reading thread's own mapping
// calls (its heap growing, a buffer freed) would wait for it.  That is
// only done for the part of a block handed out before it was warmed (a
// table bigger than the distance ahead): its user may be writing it, and
// the kernel's fault-in leaves what is written alone.
class Warmer {
public:
    // A region of about `bytes` (0: not known).
    bool start(size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active_ || stopping_)
            return false;
        size_t region = roundToHuge(std::clamp(bytes == 0 ? kUnknownRegion : bytes, kMinRegion, kMaxRegion));
        base_ = static_cast<char *>(mapHuge(region, MAP_NORESERVE));
        if (!base_)
            return false;
        end_ = base_ + region;
        carve_ = warm_ = base_;
        touching_ = coldFrom_ = coldTo_ = nullptr;
        worker_ = helperThread([this] { run(); });
        if (!worker_.joinable()) {
            munmap(base_, region);
            return false;
        }
        active_ = true;
        return true;
    }

    // What was faulted in and not handed out goes to the recycler; the rest
    // of the region is unmapped.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!active_)
                return;
            active_ = false;
            stopping_ = true;
        }
        workToDo_.notify_one();
        worker_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        char *warmEnd = std::max(warm_, carve_);
        if (warmEnd > carve_)
            recycler().give(carve_, size_t(warmEnd - carve_));
        if (warmEnd < end_)
            munmap(warmEnd, size_t(end_ - warmEnd));
        // A block set aside and never asked for, likewise.
        if (aside_) {
            if (asideWarm_ > aside_)
                recycler().give(aside_, size_t(asideWarm_ - aside_));
            if (asideWarm_ < asideEnd_)
                munmap(asideWarm_, size_t(asideEnd_ - asideWarm_));
            aside_ = asideWarm_ = asideEnd_ = nullptr;
        }
        stopping_ = false;
    }

    // `bytes` (whole huge pages) from the region, or null.
    void *take(size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!active_ || bytes > size_t(end_ - carve_))
            return nullptr;
        pageDone_.wait(lock, [&] { return !touchingIn(carve_, carve_ + bytes); });
        char *p = carve_;
        carve_ += bytes;
        // What of it is cold is faulted in from its end, while its user
        // starts from the front (most do).
        if (warm_ < carve_)
            markCold(std::max(warm_, p), carve_);
        workToDo_.notify_one();  // the distance ahead has moved
        return p;
    }

    // Sets `bytes` (whole huge pages) of the region aside for a table that
    // will be asked for later (claim()), and has the worker fault them in
    // meanwhile.  One block at a time.
    void setAside(size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!active_ || aside_ || bytes > size_t(end_ - carve_))
            return;
        pageDone_.wait(lock, [&] { return !touchingIn(carve_, carve_ + bytes); });
        aside_ = carve_;
        asideEnd_ = carve_ += bytes;
        asideWarm_ = std::clamp(warm_, aside_, asideEnd_);
        workToDo_.notify_one();
    }

    // The block set aside if it has `bytes`, or null.  What of it the
    // worker has not reached is faulted in from its end, as in take().
    void *claim(size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!aside_ || size_t(asideEnd_ - aside_) != bytes)
            return nullptr;
        pageDone_.wait(lock, [&] { return !touchingIn(aside_, asideEnd_); });
        char *p = aside_;
        if (asideWarm_ < asideEnd_) {
            markCold(asideWarm_, asideEnd_);
            workToDo_.notify_one();
        }
        aside_ = asideWarm_ = asideEnd_ = nullptr;
        return p;
    }

private:
    // The region's size: what the graph is expected to take, within these
    // bounds; beyond it, tables are mapped as without a warm-up.
    static constexpr size_t kMinRegion = size_t(16) << 20, kMaxRegion = size_t(1) << 30;
    static constexpr size_t kUnknownRegion = size_t(256) << 20;
    static constexpr size_t kPage = 4096;

    // How far ahead to warm: a quarter of what has been taken, from one
    // huge page to two, so a graph that stops soon has not had much more
    // memory touched than it used.
    char *target() const {
        size_t taken = size_t(carve_ - base_);
        size_t ahead = std::clamp(taken / 4, kHugePage, 2 * kHugePage);
        return std::min(carve_ + ahead, end_);
    }

    // Whether the worker is writing a page of [from, to).
    bool touchingIn(const char *from, const char *to) const {
        return touching_ && touching_ < to && touching_ + kHugePage > from;
    }
    void markCold(char *from, char *to) {
        coldFrom_ = from;
        coldTo_ = to;
    }

    // In order of need: the cold part of a block in use, the distance
    // ahead, then the block set aside.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            workToDo_.wait(lock, [this] {
                return stopping_ || coldFrom_ < coldTo_ || std::max(warm_, carve_) < target() || asideWarm_ < asideEnd_;
            });
            if (stopping_)
                return;
            if (coldFrom_ < coldTo_) {
                char *page = coldTo_ - kHugePage;
                coldTo_ = page;
                lock.unlock();
                madvise(page, kHugePage, MADV_POPULATE_WRITE);  // a hint like the rest: failure is harmless
                lock.lock();
                continue;
            }
            // What has been handed out meanwhile is faulted in by its user;
            // the block set aside has none yet.
            bool ahead = std::max(warm_, carve_) < target();
            touching_ = ahead ? std::max(warm_, carve_) : asideWarm_;
            lock.unlock();
            // One write per page: a huge page takes the first, small pages
            // (when no huge one was to be had) one each.
            for (size_t off = 0; off < kHugePage; off += kPage)
                *static_cast<volatile char *>(touching_ + off) = 0;
            lock.lock();
            (ahead ? warm_ : asideWarm_) = touching_ + kHugePage;
            touching_ = nullptr;
            pageDone_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable workToDo_, pageDone_;
    std::thread worker_;
    bool active_ = false, stopping_ = false;
    char *base_ = nullptr, *end_ = nullptr;  // the region, huge-page aligned
    char *carve_ = nullptr;     // what lies before it has been handed out
    char *warm_ = nullptr;      // what lies before it (and not handed out) has been faulted in
    char *touching_ = nullptr;  // the huge page the worker is writing, or null
    // The cold part of the last block handed out that was: what of it lies
    // before coldTo_ is still to be faulted in.
    char *coldFrom_ = nullptr, *coldTo_ = nullptr;
    // The block set aside (setAside()), null when none; what of it lies
    // before asideWarm_ has been faulted in.
    char *aside_ = nullptr, *asideEnd_ = nullptr, *asideWarm_ = nullptr;
};

Warmer &warmer() {
    static Warmer *w = new Warmer;  // never destroyed, like the recycler
    return *w;
}

// A 2 MB aligned block of at least `bytes`, zero-filled when asked.
void *mapAligned(size_t bytes, bool zero) {
    bytes = roundToHuge(bytes);
    if (void *p = recycler().take(bytes))
        return zero ? std::memset(p, 0, bytes) : p;
    if (void *p = warmer().take(bytes))
        return p;
    return mapFresh(bytes);
}

void unmapAligned(void *p, size_t bytes) { recycler().give(p, roundToHuge(bytes)); }

}  // namespace

std::thread helperThread(std::function<void()> f) {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2)
        return {};
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t;
    try {
        t = std::thread(std::move(f));
    } catch (...) {
        // No thread (resources, memory): the caller works alone.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

void WarmUp::start(size_t expect) {
    if (running_)
        return;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return;
    running_ = warmer().start(expect);
}

void WarmUp::stop() {
    if (!running_)
        return;
    running_ = false;
    warmer().stop();
}

void expectTable(size_t bytes) {
    if (bytes >= kMappedFrom)
        warmer().setAside(roundToHuge(bytes));
}

void *allocTable(size_t bytes, bool zero) {
    if (bytes >= kMappedFrom) {
        if (void *p = warmer().claim(roundToHuge(bytes)))
            return p;
        return mapAligned(bytes, zero);
    }
    // Tables are powers of two of at least a cache line.
    void *p = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
    if (!p)
        throw std::bad_alloc();
    return zero ? std::memset(p, 0, bytes) : p;
}

void freeTable(void *p, size_t bytes) {
    if (!p)
        return;
    if (bytes >= kMappedFrom)
        unmapAligned(p, bytes);
    else
        std::free(p);
}

Arena::~Arena() {
    while (blocks_) {
        Block *next = blocks_->next;
        if (blocks_->size >= kMappedFrom)
            unmapAligned(blocks_, blocks_->size);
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
        raw = mapAligned(bytes, false);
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
            unmapAligned(p, bytes);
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
            void *group = mapAligned(kHugePage, false);
            blocks_.emplace_back(group, kHugePage);
            groupNext_ = static_cast<char *>(group);
            groupEnd_ = groupNext_ + kHugePage;
        }
        chunk = groupNext_;
        groupNext_ += kChunkBytes;
    }
    chunks_.reserve(chunks_.size() + 1);
    auto *head = reinterpret_cast<ChunkHead *>(static_cast<char *>(chunk) + headOffset(reinterpret_cast<uintptr_t>(chunk)));
    head->root = root_;
    head->firstSeq = count_;
    head->kind = kind_;
    chunks_.push_back(reinterpret_cast<Obj *>(static_cast<char *>(chunk) + kHeadBytes));
    next_ = chunks_.back();
    chunkEnd_ = next_ + kPerChunk;
}

}  // namespace nodix
