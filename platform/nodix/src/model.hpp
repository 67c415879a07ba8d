// The in-memory graph model behind the C interface.
//
// A root graph owns every node, edge, subgraph and string.  Nodes and edges
// are created in the root and then made members of the subgraph they were
// created in and of all its ancestors; subgraphs keep their own member
// lists in insertion order.  Node and edge orders are creation orders.
//
// Attributes are declared per kind (graph, node, edge) in the root.  Each
// object keeps one value per declared attribute, indexed by the attribute's
// id; an object that existed before an attribute was declared holds the
// value given at declaration (Sym::backfill) without storing it.  Each graph
// may override the default that nodes and edges created in it receive;
// subgraphs inherit the defaults of their parent.
#pragma once

#include "name_index.hpp"
#include "strings.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nodix {

enum class Kind : uint8_t { Graph = 0, Node = 1, Edge = 2 };
inline constexpr int kKinds = 3;

class Graph;
struct Node;
struct Edge;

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

// Graphs, nodes and edges all start with this base, so a handle passed as
// void * tells its kind.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    // Attribute values by Sym::id, in the root's arena; fewer than the
    // declared attributes means the rest hold their backfill.  Objects that
    // still hold the defaults they were created with share one array (see
    // Graph::fillDefaults), which Graph::set replaces by one of their own.
    const Str **values = nullptr;
    uint32_t valueCount = 0;
    Kind kind;
    bool ownValues = false;
};

struct Node : Object {
    Node() : Object(Kind::Node) {}
    Graph *root;                      // the graph that owns it
    Str name;                         // kept in the node: one cache line less per lookup
    uint32_t seq;                     // position in the root's node order
    // Out- and in-edges in creation order; see Graph::linkEdges.
    uint32_t outCount = 0, inCount = 0;
    Edge *firstOut = nullptr, *lastOut = nullptr;
    Edge *firstIn = nullptr, *lastIn = nullptr;
    Membership *subgraphs = nullptr;  // every subgraph holding this node
};

struct Edge : Object {
    Edge() : Object(Kind::Edge) {}
    Graph *root;
    Node *tail, *head;
    Edge *nextOut = nullptr, *nextIn = nullptr;  // along tail's out-edges, head's in-edges
    uint32_t seq;                     // position in the root's edge order
    Membership *subgraphs = nullptr;
};

struct NodePairHash {
    size_t operator()(const std::pair<const Node *, const Node *> &p) const {
        auto a = reinterpret_cast<uintptr_t>(p.first), b = reinterpret_cast<uintptr_t>(p.second);
        return std::hash<uintptr_t>()(a * 0x9e3779b97f4a7c15ULL ^ b);
    }
};

// What only a root graph holds: storage for everything in the graph.
struct RootData {
    bool directed = false, strict = false;
    // Nodes, edges and attribute value arrays; nothing in it is freed before
    // the graph is.
    HugePageResource arenaChunks;
    std::pmr::monotonic_buffer_resource arena{&arenaChunks};
    StringPool strings;
    NameIndex<Node> nodeByName;
    // Changes whenever an attribute is declared or a default changes, which
    // retires the shared default arrays made before.
    uint64_t defaultsVersion = 0;
    // Edges of the root's order already linked into their nodes' lists.
    size_t linkedEdges = 0;
    std::vector<std::unique_ptr<Sym>> syms[kKinds];
    std::unordered_map<std::string_view, Sym *> symByName[kKinds];
    // Strict graphs only: the one edge between two nodes.
    std::unordered_map<std::pair<const Node *, const Node *>, Edge *, NodePairHash> edgeBetween;
};

class Graph : public Object {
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
    bool directed() const { return root_->shared_->directed; }
    bool strict() const { return root_->shared_->strict; }
    StringPool &strings() { return root_->shared_->strings; }
    const StringPool &strings() const { return root_->shared_->strings; }

    // Subgraphs in creation order; a named one is reopened when asked again.
    Graph *subgraph(const Str *name);
    const std::vector<std::unique_ptr<Graph>> &children() const { return children_; }
    // Number of this graph's parent's edges when this graph was made.
    size_t parentEdgesAtCreation() const { return parentEdgesAtCreation_; }

    // Nodes: found by name in the root, created with this graph's defaults,
    // and made members of this graph and its ancestors.
    // `hash` is hashText(name).
    Node *findNode(std::string_view name) const;
    Node *node(std::string_view name, uint64_t hash, bool html = false);
    // Starts loading what a lookup of a name with this hash reads first.
    void prefetchNode(uint64_t hash) const;
    void addNode(Node *n);
    // Edges: a strict graph returns the existing edge between the two nodes
    // (either direction when undirected); otherwise a new edge is made.
    Edge *edge(Node *tail, Node *head);
    void addEdge(Edge *e);
    // Links the edges made since the last call into their ends' out- and
    // in-edge lists (Node::firstOut ... Edge::nextIn), which are only valid
    // after it.  Done on demand and in one pass: linking while reading
    // would touch two random nodes and two random earlier edges per edge,
    // and many readers never walk the lists.
    void linkEdges();

    const std::vector<Node *> &nodes() const { return nodes_; }
    const std::vector<Edge *> &edges() const { return edges_; }
    bool contains(const Node *n) const;
    bool contains(const Edge *e) const;
    // Position of a member in this graph's order, or -1.
    long indexOf(const Node *n) const;
    long indexOf(const Edge *e) const;

    // Attributes.
    Sym *findSym(Kind kind, std::string_view name) const;
    // Declares an attribute (objects existing now get `backfill`); returns
    // the existing one unchanged when already declared.
    Sym *declare(Kind kind, std::string_view name, const Str *backfill);
    const std::vector<std::unique_ptr<Sym>> &syms(Kind kind) const {
        return root_->shared_->syms[int(kind)];
    }
    // Default for nodes or edges created in this graph.
    const Str *defaultOf(const Sym &sym) const;
    void setDefault(Sym &sym, const Str *value);
    // Overrides this graph holds itself (not inherited), by attribute id.
    const std::vector<std::pair<uint32_t, const Str *>> &localDefaults(Kind kind) const {
        return localDefaults_[int(kind)];
    }

    static const Str *get(const Object &obj, const Sym &sym) {
        return sym.id < obj.valueCount ? obj.values[sym.id] : sym.backfill;
    }
    void set(Object &obj, const Sym &sym, const Str *value);

private:
    Graph(Graph *parent, const Str *name);
    void fillDefaults(Object &obj, Kind kind);
    const Str **allocValues(size_t n);
    void *allocRaw(size_t size, size_t align);
    template <class T>
    T *make();

    Graph *parent_;
    Graph *root_;
    const Str *name_;
    size_t parentEdgesAtCreation_ = 0;
    std::vector<std::unique_ptr<Graph>> children_;
    std::unordered_map<std::string_view, Graph *> childByName_;
    std::vector<Node *> nodes_;
    std::vector<Edge *> edges_;
    // Subgraphs only: member positions (the root uses Node::seq/Edge::seq).
    std::unordered_map<const Node *, uint32_t> nodeIndex_;
    std::unordered_map<const Edge *, uint32_t> edgeIndex_;
    std::vector<std::pair<uint32_t, const Str *>> localDefaults_[kKinds];
    // The values nodes and edges created here start with, by kind, and the
    // RootData::defaultsVersion they were made at.
    struct SharedDefaults {
        const Str **values = nullptr;
        uint32_t count = 0;
        uint64_t version = 0;
    };
    SharedDefaults sharedDefaults_[kKinds];
    std::unique_ptr<RootData> shared_;  // root only
};

}  // namespace nodix
