// Memory for graphs: big tables, a bump arena, and the fixed-size records
// of nodes and edges.
//
// A graph of a million edges is written into fresh memory at a high rate;
// what it costs is mostly the page faults of that memory, so everything a
// graph holds is kept small and packed, and big blocks are mapped with
// huge pages where the system allows it (the advice is only a hint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace nodix {

// Memory for tables, zero-filled unless the caller writes all of it
// itself; large ones are mapped (2 MB aligned, with huge-page advice, and
// reused once given back), small ones come from the heap.
void *allocTable(size_t bytes, bool zero = true);
void freeTable(void *p, size_t bytes);
// Says that a table of `bytes` will be asked for before long (a hash table
// filling up): while a warm-up runs (WarmUp), its memory is set aside and
// faulted in meanwhile, and allocTable() of that size then hands it out.
// Only a hint, and one at a time.
void expectTable(size_t bytes);

// A thread of the library's own, running `f`: it takes none of the
// program's signals, which are for the program's threads.  Not joinable
// when no thread could be started, or when this thread may only run on one
// processor, where a second thread would only take turns with it (the
// caller then does the work itself).
std::thread helperThread(std::function<void()> f);

// While a big graph is read, the fresh memory its tables will take is
// faulted in ahead of use by a second thread: the kernel's clearing of new
// pages is a large part of reading a graph, and it is work another
// processor can do.  Memory is warmed a bounded distance ahead of what has
// been handed out, so little more is touched than the graph needs.  One
// warm-up runs at a time in a process (a second start() has no effect),
// and it ends with stop() or the object's end; what it warmed and nobody
// took is kept for the next tables.
class WarmUp {
public:
    WarmUp() = default;
    WarmUp(const WarmUp &) = delete;
    WarmUp &operator=(const WarmUp &) = delete;
    ~WarmUp() { stop(); }

    // `expect`: how much table memory the graph will likely take, when
    // known (0 if not); no more than about that is set aside.  Quietly does
    // nothing where the system cannot do it, or where the program's address
    // space is limited (the reserve would count against the limit).
    void start(size_t expect = 0);
    void stop();
    bool running() const { return running_; }

private:
    bool running_ = false;
};

// An array of trivial values in table memory (allocTable()): unlike a
// vector, a big one reuses the memory of tables freed before, and need not
// be zero-filled first when it is written whole.
template <class T>
class TableArray {
public:
    TableArray() = default;
    TableArray(const TableArray &) = delete;
    TableArray &operator=(const TableArray &) = delete;
    ~TableArray() { release(); }

    // Drops the contents; `n` elements, zero or (unless `zero`) unset.
    void reset(size_t n, bool zero) {
        release();
        if (n == 0)
            return;
        data_ = static_cast<T *>(allocTable(n * sizeof(T), zero));
        size_ = n;
    }
    void release() {
        freeTable(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }
    size_t size() const { return size_; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

// Bytes after the last allocation of an arena block that belong to the
// block: a reader of a short string may load them with it (the writer
// copies names 16 bytes at a time).
inline constexpr size_t kArenaSlack = 16;

// A bump allocator: nothing is freed before the arena is.  Blocks double
// from 4 KB up to 2 MB, so a small graph costs little and a big one few
// allocations; each block ends with kArenaSlack bytes never handed out.
class Arena {
public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena();

    void *allocate(size_t size, size_t align) {
        uintptr_t p = (cur_ + (align - 1)) & ~uintptr_t(align - 1);
        if (p + size > end_ || cur_ == 0) [[unlikely]]
            return grow(size, align);
        cur_ = p + size;
        return reinterpret_cast<void *>(p);
    }

private:
    void *grow(size_t size, size_t align);
    struct Block {
        Block *next;
        size_t size;
    };
    Block *blocks_ = nullptr;
    uintptr_t cur_ = 0, end_ = 0;
    size_t nextSize_ = 4096;
};

// No node or edge (numbers of nodes and edges are below it).
inline constexpr uint32_t kNoSeq = UINT32_MAX;

enum class Kind : uint8_t { Graph = 0, Node = 1, Edge = 2 };
inline constexpr int kKinds = 3;

class Graph;
struct Str;

// Attribute values of one object, by Sym::id: `count` of them follow the
// header; `own` is clear for the arrays that objects created under the
// same defaults share.
struct alignas(alignof(void *)) Values {
    uint32_t count;
    uint32_t own;
    const Str **at() { return reinterpret_cast<const Str **>(this + 1); }
    const Str *const *at() const { return reinterpret_cast<const Str *const *>(this + 1); }
};

// The first 16 bytes of every object a C handle points at.  The second
// word holds the attribute values and, in its top byte (byte 15 of the
// object), the object's kind, so that a handle passed as void * tells its
// kind.
struct Obj {
    uint64_t w0 = 0;
    uint64_t vk = 0;

    static constexpr uint64_t kPtrMask = (uint64_t(1) << 56) - 1;
    Kind kind() const { return Kind(vk >> 56); }
    Values *values() const { return reinterpret_cast<Values *>(vk & kPtrMask); }
    void setValues(Values *v) { vk = (vk & ~kPtrMask) | reinterpret_cast<uintptr_t>(v); }
    void init(Kind k, Values *v) { vk = (uint64_t(k) << 56) | reinterpret_cast<uintptr_t>(v); }
};

// A node: its name, its values.  A short name written bare is kept in the
// record itself (packName() in strings.hpp): (length << 1) | 1 in the low
// byte of w0, the text in the bytes above; any other name is a Str (w0
// points to it, an even address).
struct NodeRec : Obj {
    bool inlineName() const { return w0 & 1; }
    const Str *name() const { return reinterpret_cast<const Str *>(w0); }  // when !inlineName()
    size_t inlineLength() const { return (w0 >> 1) & 7; }
    // The inline name, as a little-endian word (its bytes from the second).
    uint64_t inlineText() const { return w0 >> 8; }
};

// An edge: tail and head by node number, its values.
struct EdgeRec : Obj {
    uint32_t tail() const { return uint32_t(w0); }
    uint32_t head() const { return uint32_t(w0 >> 32); }
};

static_assert(sizeof(NodeRec) == 16 && sizeof(EdgeRec) == 16);

// Nodes or edges of one root graph, numbered in creation order, in chunks
// that never move (handles stay valid as the graph grows).  Each chunk is
// aligned to its size and starts with a header naming the graph, the kind
// and the number of its first record, so a record's graph and number are
// found from its address alone.  The header takes one cache line of the
// chunk's first kHeadBytes, picked by the chunk's address: at the same
// offset in every chunk, the headers of a big graph would all compete for
// the same few cache sets, and walks that ask for the number of records
// anywhere in the graph would miss them again and again.
class RecordStore {
public:
    static constexpr size_t kChunkBytes = size_t(1) << 16;
    static constexpr size_t kHeadBytes = 2048;
    static constexpr uint32_t kPerChunk = uint32_t((kChunkBytes - kHeadBytes) / sizeof(Obj));

    struct ChunkHead {
        Graph *root;
        uint32_t firstSeq;
        Kind kind;
    };

    RecordStore(Graph *root, Kind kind) : root_(root), kind_(kind) {}
    RecordStore(const RecordStore &) = delete;
    RecordStore &operator=(const RecordStore &) = delete;
    ~RecordStore();

    uint32_t size() const { return count_; }
    Obj *at(uint32_t seq) const { return chunks_[seq / kPerChunk] + seq % kPerChunk; }
    // A new record at the end; the caller sets both of its words.
    Obj *append() {
        if (next_ == chunkEnd_) [[unlikely]]
            addChunk();
        ++count_;
        return next_++;
    }

    // Where the header of the chunk at `base` lies in it.
    static constexpr uintptr_t headOffset(uintptr_t base) { return (base / kChunkBytes) % (kHeadBytes / 64) * 64; }
    static const ChunkHead *headOf(const void *record) {
        auto base = reinterpret_cast<uintptr_t>(record) & ~(kChunkBytes - 1);
        return reinterpret_cast<const ChunkHead *>(base + headOffset(base));
    }
    static uint32_t seqOf(const void *record) {
        auto base = reinterpret_cast<uintptr_t>(record) & ~(kChunkBytes - 1);
        auto offset = reinterpret_cast<uintptr_t>(record) - base - kHeadBytes;
        return reinterpret_cast<const ChunkHead *>(base + headOffset(base))->firstSeq + uint32_t(offset / sizeof(Obj));
    }
    static Graph *rootOf(const void *record) { return headOf(record)->root; }

private:
    void addChunk();

    Graph *root_;
    Kind kind_;
    uint32_t count_ = 0;
    std::vector<Obj *> chunks_;  // first record of each chunk
    Obj *next_ = nullptr, *chunkEnd_ = nullptr;  // room left in the last chunk
    // Chunks come one by one for small graphs, then from 2 MB groups.
    std::vector<std::pair<void *, size_t>> blocks_;
    char *groupNext_ = nullptr, *groupEnd_ = nullptr;
};

}  // namespace nodix
