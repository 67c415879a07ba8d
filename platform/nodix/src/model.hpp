// The in-memory graph model behind the C interface.
//
// A root graph owns every node, edge, subgraph and string.  Nodes and edges
// are numbered in creation order and kept as 16-byte records in the root
// (memory.hpp); they are created in the root and then made members of the
// subgraph they were created in and of all its ancestors; subgraphs keep
// their own member lists, by number, in insertion order.
//
// Attributes are declared per kind (graph, node, edge) in the root.  Each
// object keeps one value per declared attribute, indexed by the attribute's
// id; an object that existed before an attribute was declared holds the
// value given at declaration (Sym::backfill) without storing it.  Each graph
// may override the default that nodes and edges created in it receive;
// subgraphs inherit the defaults of their parent.
//
// The out- and in-edges of each node are kept contiguous, by edge number,
// in one array per direction (Adjacency); the arrays are built on first use
// from the edge records, since many readers never walk them.
#pragma once

#include "memory.hpp"
#include "strings.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nodix {

struct Sym {
    Kind kind;
    uint32_t id;
    const Str *name;
    const Str *rootDefault;  // what objects created in the root receive
    const Str *backfill;     // value of objects that predate the declaration
    Graph *root;
};

// One subgraph holding a node or an edge (most hold none), in the arena.
struct Membership {
    Graph *graph;
    Membership *next;
};

enum Dir { kOut = 0, kIn = 1 };

// The edges of every node of a root graph, per direction, in creation
// order: one array per direction of edge numbers, each with the edge's
// other end, grouped by node (built in one pass), and a short list per node
// for edges made after it was built.
// The starts of a node's two groups sit side by side, so its degree costs
// one cache line.
class Adjacency {
public:
    // Takes in the edges made since the last call.
    void update(const RecordStore &edges, uint32_t nodeCount) {
        if (linked_ != edges.size() || nodeCount != nodes_ || !built_) [[unlikely]]
            catchUp(edges, nodeCount);
    }
    // An edge of a list, with its other end (head of an out-edge, tail of
    // an in-edge): callers walking a list mostly want both, and a walk
    // reads one cache line where two arrays would cost two.
    struct Entry {
        uint32_t edge;
        uint32_t other;
    };
    // The part of a node's list in the array.
    const Entry *array(Dir d, uint32_t node) const { return list_[d].data() + start_[2 * size_t(node) + d]; }
    uint32_t arrayDegree(Dir d, uint32_t node) const {
        return start_[2 * size_t(node) + 2 + d] - start_[2 * size_t(node) + d];
    }
    uint32_t degree(Dir d, uint32_t node) const {
        uint32_t small = (small_[node] >> (4 * d)) & 15;
        if (small < 15) [[likely]]
            return small;
        uint32_t n = arrayDegree(d, node);
        if (extraCount_ != 0)
            n += extraSize(d, node);
        return n;
    }
    // Nothing to take in (update() would do nothing).
    bool current(const RecordStore &edges, uint32_t nodeCount) const {
        return built_ && linked_ == edges.size() && nodeCount == nodes_;
    }
    // A node's list is all in the array (no edge of it was made after the
    // build).
    bool arrayOnly(Dir d, uint32_t node) const { return extraCount_ == 0 || !hasExtra_[d][node]; }
    // A node's degrees as small_ keeps them (see there).
    uint8_t smallDegrees(uint32_t node) const { return small_[node]; }
    // The edge at a position of a node's list (below its degree).
    uint32_t at(Dir d, uint32_t node, uint32_t pos) const {
        uint32_t inArray = arrayDegree(d, node);
        return pos < inArray ? array(d, node)[pos].edge : extra_[d].at(node)[pos - inArray];
    }
    // The position of an edge in its node's list.
    uint32_t position(Dir d, uint32_t node, uint32_t edge) const;
    // Starts loading what degree() reads for a node.
    void prefetch(uint32_t node) const { __builtin_prefetch(&small_[node]); }

private:
    void catchUp(const RecordStore &edges, uint32_t nodeCount);
    void build(const RecordStore &edges, uint32_t nodeCount);
    // Edges from which the two directions are built on two threads.
    static constexpr uint32_t kParallelBuildFrom = 1 << 16;
    uint32_t extraSize(Dir d, uint32_t node) const {
        if (!hasExtra_[d][node])
            return 0;
        return uint32_t(extra_[d].at(node).size());
    }

    // start_[2n + d]: where node n's group of direction d starts in
    // list_[d]; two more entries at the end.
    TableArray<uint32_t> start_;
    // Each node's degrees in a byte, out-degree in the low four bits,
    // in-degree in the high ones, 15 meaning "15 or more": most degree
    // questions, about nodes anywhere in the graph, are answered from this
    // table, which the caches can hold where start_ is several times too
    // big.
    TableArray<uint8_t> small_;
    TableArray<Entry> list_[2];
    // Edges made after the build, by node; empty until there are some.
    std::vector<bool> hasExtra_[2];
    std::unordered_map<uint32_t, std::vector<uint32_t>> extra_[2];
    bool built_ = false;
    uint32_t nodes_ = 0;     // nodes covered
    uint32_t inArrays_ = 0;  // edges in the arrays: 0 .. inArrays_ - 1
    uint32_t linked_ = 0;    // edges taken in
    size_t extraCount_ = 0;
};

// Where the last walk of each direction stopped, so that asking for the
// next edge after the one just handed out costs no search, and asking for
// its other end costs no read of its record.
struct Cursor {
    uint32_t edge = kNoSeq;
    uint32_t pos = 0;           // its position in the list of
    uint32_t node = kNoSeq;     // this node
    uint32_t other = kNoSeq;    // the other end of the edge
    const Obj *rec = nullptr;   // its record
    // The record of the other end, once agtail/aghead handed it out: asked
    // for its degree next, it needs no look at its chunk (anywhere in memory)
    // to tell its graph and number.
    const Obj *otherRec = nullptr;
};

// What only a root graph holds: storage for everything in the graph.
struct RootData {
    explicit RootData(Graph *root) : nodes(root, Kind::Node), edges(root, Kind::Edge) {}

    bool directed = false, strict = false;
    // Strings, attribute value arrays and memberships; nothing in it is
    // freed before the graph is.
    Arena arena;
    StringPool strings{arena};
    NameIndex nodeByName;
    RecordStore nodes, edges;
    // Changes whenever an attribute is declared or a default changes, which
    // retires the shared default arrays made before.
    uint64_t defaultsVersion = 0;
    std::vector<std::unique_ptr<Sym>> syms[kKinds];
    std::unordered_map<std::string_view, Sym *> symByName[kKinds];
    // Strict graphs only: the one edge between two nodes, by their numbers.
    std::unordered_map<uint64_t, uint32_t> edgeBetween;
    // The subgraphs holding each node and edge, by number; empty until a
    // subgraph holds one.
    std::vector<Membership *> nodeSubs, edgeSubs;
    Adjacency adjacency;
    Cursor cursor[2];
    // Recent attribute lookups by interned name, per kind (direct-mapped).
    std::pair<const Str *, Sym *> symCache[kKinds][16] = {};
    // Recent changes of one value in an array of values (Graph::setShared()),
    // direct-mapped: the array changed, the attribute and value, and the
    // array that resulted.
    struct ValueChange {
        const Values *from = nullptr;
        const Sym *sym = nullptr;
        const Str *value = nullptr;
        Values *result = nullptr;
    };
    ValueChange valueChanges[16] = {};
};

class Graph : public Obj {
public:
    // A new, empty root graph.
    static std::unique_ptr<Graph> createRoot(std::string_view name, bool directed, bool strict,
                                             bool htmlName = false);

    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;
    ~Graph();

    bool isRoot() const { return parent_ == nullptr; }
    Graph *root() { return root_; }
    const Graph *root() const { return root_; }
    Graph *parent() const { return parent_; }
    const Str *name() const { return name_; }  // null for anonymous graphs
    RootData &data() const { return *root_->shared_; }
    bool directed() const { return data().directed; }
    bool strict() const { return data().strict; }
    StringPool &strings() { return data().strings; }
    const StringPool &strings() const { return data().strings; }

    // Subgraphs in creation order; a named one is reopened when asked again.
    Graph *subgraph(const Str *name);
    const std::vector<std::unique_ptr<Graph>> &children() const { return children_; }
    // Number of this graph's parent's edges when this graph was made.
    size_t parentEdgesAtCreation() const { return parentEdgesAtCreation_; }

    // Nodes: found by name in the root, created with this graph's defaults,
    // and made members of this graph and its ancestors.  `hash` is
    // hashText(name).  Returns the node's number.
    // `form` is how the writer will write the name, when known (Str::form).
    uint32_t node(std::string_view name, uint64_t hash, bool html = false, uint8_t form = kFormUnknown) {
        uint32_t seq = findOrMakeNode(name, hash, html, form);
        if (!isRoot())
            addNode(seq);
        return seq;
    }
    // Edges: a strict graph returns the existing edge between the two nodes
    // (either direction when undirected); otherwise a new edge is made.
    uint32_t edge(uint32_t tail, uint32_t head);
    // The graph is complete: drops what only reading needs.
    void doneReading() { data().nodeByName.release(); }

    // Records by number (numbers of the root).
    NodeRec &nodeRec(uint32_t seq) const { return static_cast<NodeRec &>(*data().nodes.at(seq)); }
    EdgeRec &edgeRec(uint32_t seq) const { return static_cast<EdgeRec &>(*data().edges.at(seq)); }
    static uint32_t seqOf(const Obj &record) { return RecordStore::seqOf(&record); }
    static Graph *rootOf(const Obj &record) { return RecordStore::rootOf(&record); }

    // Members of this graph, in its order.
    uint32_t nodeCount() const { return isRoot() ? data().nodes.size() : uint32_t(nodes_.size()); }
    uint32_t edgeCount() const { return isRoot() ? data().edges.size() : uint32_t(edges_.size()); }
    uint32_t nodeAt(uint32_t index) const { return isRoot() ? index : nodes_[index]; }
    uint32_t edgeAt(uint32_t index) const { return isRoot() ? index : edges_[index]; }
    const std::vector<uint32_t> &subgraphNodes() const { return nodes_; }  // subgraphs only
    bool containsNode(uint32_t seq) const { return isRoot() ? seq < nodeCount() : nodeIndex_.count(seq) != 0; }
    bool containsEdge(uint32_t seq) const { return isRoot() ? seq < edgeCount() : edgeIndex_.count(seq) != 0; }
    // Position of a member in this graph's order, or -1.
    long indexOfNode(uint32_t seq) const;
    long indexOfEdge(uint32_t seq) const;
    // The subgraphs holding a node or an edge.
    const Membership *nodeMemberships(uint32_t seq) const {
        const auto &v = data().nodeSubs;
        return seq < v.size() ? v[seq] : nullptr;
    }
    const Membership *edgeMemberships(uint32_t seq) const {
        const auto &v = data().edgeSubs;
        return seq < v.size() ? v[seq] : nullptr;
    }

    // The out- and in-edge lists of the root, up to date.
    const Adjacency &adjacency() {
        RootData &d = data();
        d.adjacency.update(d.edges, d.nodes.size());
        return d.adjacency;
    }

    // Attributes.
    Sym *findSym(Kind kind, std::string_view name) const;
    // Declares an attribute (objects existing now get `backfill`); returns
    // the existing one unchanged when already declared.
    Sym *declare(Kind kind, std::string_view name, const Str *backfill);
    // The same, for a name interned in this graph's pool.
    Sym *declare(Kind kind, const Str *name, const Str *backfill) {
        auto &entry = data().symCache[int(kind)][(reinterpret_cast<uintptr_t>(name) >> 3) & 15];
        if (entry.first != name) [[unlikely]]
            entry = {name, declare(kind, name->view(), backfill)};
        return entry.second;
    }
    const std::vector<std::unique_ptr<Sym>> &syms(Kind kind) const { return data().syms[int(kind)]; }
    // Default for nodes or edges created in this graph.
    const Str *defaultOf(const Sym &sym) const;
    void setDefault(Sym &sym, const Str *value);
    // Overrides this graph holds itself (not inherited), by attribute id.
    const std::vector<std::pair<uint32_t, const Str *>> &localDefaults(Kind kind) const {
        return localDefaults_[int(kind)];
    }

    static const Str *get(const Obj &obj, const Sym &sym) {
        const Values *v = obj.values();
        return v && sym.id < v->count ? v->at()[sym.id] : sym.backfill;
    }
    void set(Obj &obj, const Sym &sym, const Str *value);
    // The same, for a caller that sets values object by object: objects
    // that held the same values and get the same change share the array
    // that results (a million edges given one of three values for an
    // attribute hold three arrays, not a million).
    void setShared(Obj &obj, const Sym &sym, const Str *value);

private:
    Graph(Graph *parent, const Str *name);
    uint32_t findOrMakeNode(std::string_view name, uint64_t hash, bool html, uint8_t form);
    void addNode(uint32_t seq);
    void addEdge(uint32_t seq);
    Values *fillDefaults(Kind kind) {
        const SharedDefaults &shared = sharedDefaults_[int(kind)];
        if (shared.valid && shared.version == data().defaultsVersion) [[likely]]
            return shared.values;
        return makeDefaults(kind);
    }
    Values *makeDefaults(Kind kind);
    Values *allocValues(size_t n);

    Graph *parent_;
    Graph *root_;
    const Str *name_;
    size_t parentEdgesAtCreation_ = 0;
    std::vector<std::unique_ptr<Graph>> children_;
    std::unordered_map<std::string_view, Graph *> childByName_;
    // Subgraphs only: members and their positions (the root holds every
    // node and edge, by number).
    std::vector<uint32_t> nodes_, edges_;
    std::unordered_map<uint32_t, uint32_t> nodeIndex_, edgeIndex_;
    std::vector<std::pair<uint32_t, const Str *>> localDefaults_[kKinds];
    // The values nodes and edges created here start with, by kind, and the
    // RootData::defaultsVersion they were made at.
    struct SharedDefaults {
        Values *values = nullptr;  // null while no attribute of the kind is declared
        uint64_t version = 0;
        bool valid = false;
    };
    SharedDefaults sharedDefaults_[kKinds];
    std::unique_ptr<RootData> shared_;  // root only
};

}  // namespace nodix
