#include "model.hpp"

#include <algorithm>
#include <new>
#include <type_traits>


namespace nodix {

Graph::Graph(Graph *parent, const Str *name)
    : Object(Kind::Graph), parent_(parent), root_(parent ? parent->root_ : this), name_(name) {}

Graph::~Graph() {
    if (!isRoot())
        return;
    // Nodes and edges live in the arena; only node names may own memory.
    static_assert(std::is_trivially_destructible_v<Edge>);
    for (Node *n : nodes_)
        n->~Node();
}

void *Graph::allocRaw(size_t size, size_t align) { return root_->shared_->arena.allocate(size, align); }

template <class T>
T *Graph::make() {
    return new (allocRaw(sizeof(T), alignof(T))) T();
}

std::unique_ptr<Graph> Graph::createRoot(std::string_view name, bool directed, bool strict,
                                         bool htmlName) {
    std::unique_ptr<Graph> g(new Graph(nullptr, nullptr));
    g->shared_ = std::make_unique<RootData>();
    g->shared_->directed = directed;
    g->shared_->strict = strict;
    if (!name.empty() || htmlName)
        g->name_ = g->strings().intern(name, htmlName);
    return g;
}

Graph *Graph::subgraph(const Str *name) {
    if (name) {
        if (auto it = childByName_.find(name->text); it != childByName_.end())
            return it->second;
    }
    std::unique_ptr<Graph> child(new Graph(this, name));
    // Graph attributes are inherited at creation.
    child->values = allocValues(valueCount);
    child->valueCount = valueCount;
    child->ownValues = true;
    std::copy(values, values + valueCount, child->values);
    child->parentEdgesAtCreation_ = edges_.size();
    Graph *raw = child.get();
    children_.push_back(std::move(child));
    if (name)
        childByName_.emplace(name->text, raw);
    return raw;
}

Node *Graph::findNode(std::string_view name) const {
    return root_->shared_->nodeByName.find(name, hashText(name), [&](const Node &n) { return n.name.text == name; });
}

// Out of line on purpose: inlined into the lexer hook, g++ 12 dropped the
// prefetch altogether.
void Graph::prefetchNode(uint64_t hash) const { root_->shared_->nodeByName.prefetch(hash); }

Node *Graph::node(std::string_view name, uint64_t h, bool html) {
    RootData &sh = *root_->shared_;
    Node *n = sh.nodeByName.find(name, h, [&](const Node &n) { return n.name.text == name; });
    if (!n) {
        n = make<Node>();
        n->root = root_;
        n->name.text = name;
        n->name.html = html;
        n->seq = uint32_t(root_->nodes_.size());
        fillDefaults(*n, Kind::Node);
        root_->nodes_.push_back(n);
        sh.nodeByName.insert(name, h, n);
    }
    addNode(n);
    return n;
}

void Graph::addNode(Node *n) {
    // Membership of a subgraph implies membership of all its ancestors, so
    // the walk up can stop at the first graph that already has the node.
    for (Graph *g = this; !g->isRoot(); g = g->parent_) {
        auto [it, added] = g->nodeIndex_.emplace(n, uint32_t(g->nodes_.size()));
        if (!added)
            break;
        g->nodes_.push_back(n);
        n->subgraphs = new (allocRaw(sizeof(Membership), alignof(Membership))) Membership{g, n->subgraphs};
    }
}

Edge *Graph::edge(Node *tail, Node *head) {
    RootData &sh = *root_->shared_;
    std::pair<const Node *, const Node *> key{tail, head};
    if (sh.strict) {
        if (!sh.directed && tail->seq > head->seq)
            std::swap(key.first, key.second);
        if (auto it = sh.edgeBetween.find(key); it != sh.edgeBetween.end()) {
            addEdge(it->second);
            return it->second;
        }
    }
    Edge *e = make<Edge>();
    e->root = root_;
    e->tail = tail;
    e->head = head;
    e->seq = uint32_t(root_->edges_.size());
    fillDefaults(*e, Kind::Edge);
    root_->edges_.push_back(e);
    if (sh.strict)
        sh.edgeBetween.emplace(key, e);
    addEdge(e);
    return e;
}

void Graph::linkEdges() {
    const std::vector<Edge *> &edges = root_->edges_;
    size_t &linked = root_->shared_->linkedEdges;
    // Prefetched in two steps, so the misses of many edges overlap: first
    // the ends of an edge a little ahead, then, once those have arrived,
    // the earlier edges this one will be appended after.
    constexpr size_t kNodesAhead = 16, kEdgesAhead = 8;
    for (size_t i = linked; i < edges.size(); ++i) {
        if (i + kNodesAhead < edges.size()) {
            const Edge *ahead = edges[i + kNodesAhead];
            __builtin_prefetch(ahead->tail, 1);
            __builtin_prefetch(ahead->head, 1);
        }
        if (i + kEdgesAhead < edges.size()) {
            const Edge *ahead = edges[i + kEdgesAhead];
            if (ahead->tail->lastOut)
                __builtin_prefetch(ahead->tail->lastOut, 1);
            if (ahead->head->lastIn)
                __builtin_prefetch(ahead->head->lastIn, 1);
        }
        Edge *e = edges[i];
        Node *tail = e->tail, *head = e->head;
        (tail->lastOut ? tail->lastOut->nextOut : tail->firstOut) = e;
        tail->lastOut = e;
        ++tail->outCount;
        (head->lastIn ? head->lastIn->nextIn : head->firstIn) = e;
        head->lastIn = e;
        ++head->inCount;
    }
    linked = edges.size();
}

void Graph::addEdge(Edge *e) {
    addNode(e->tail);
    addNode(e->head);
    for (Graph *g = this; !g->isRoot(); g = g->parent_) {
        auto [it, added] = g->edgeIndex_.emplace(e, uint32_t(g->edges_.size()));
        if (!added)
            break;
        g->edges_.push_back(e);
        e->subgraphs = new (allocRaw(sizeof(Membership), alignof(Membership))) Membership{g, e->subgraphs};
    }
}

bool Graph::contains(const Node *n) const {
    if (isRoot())
        return n->root == this;
    return nodeIndex_.count(n) != 0;
}

bool Graph::contains(const Edge *e) const {
    if (isRoot())
        return e->root == this;
    return edgeIndex_.count(e) != 0;
}

long Graph::indexOf(const Node *n) const {
    if (isRoot())
        return contains(n) ? long(n->seq) : -1;
    auto it = nodeIndex_.find(n);
    return it == nodeIndex_.end() ? -1 : long(it->second);
}

long Graph::indexOf(const Edge *e) const {
    if (isRoot())
        return contains(e) ? long(e->seq) : -1;
    auto it = edgeIndex_.find(e);
    return it == edgeIndex_.end() ? -1 : long(it->second);
}

Sym *Graph::findSym(Kind kind, std::string_view name) const {
    const auto &byName = root_->shared_->symByName[int(kind)];
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

Sym *Graph::declare(Kind kind, std::string_view name, const Str *backfill) {
    if (Sym *s = findSym(kind, name))
        return s;
    RootData &sh = *root_->shared_;
    auto &list = sh.syms[int(kind)];
    const Str *interned = strings().intern(name);
    list.push_back(std::make_unique<Sym>(Sym{kind, uint32_t(list.size()), interned, backfill, backfill, root_}));
    ++sh.defaultsVersion;
    sh.symByName[int(kind)].emplace(interned->text, list.back().get());
    return list.back().get();
}

const Str *Graph::defaultOf(const Sym &sym) const {
    for (const Graph *g = this; !g->isRoot(); g = g->parent_) {
        for (const auto &[id, value] : g->localDefaults_[int(sym.kind)])
            if (id == sym.id)
                return value;
    }
    return sym.rootDefault;
}

void Graph::setDefault(Sym &sym, const Str *value) {
    ++root_->shared_->defaultsVersion;
    if (isRoot()) {
        sym.rootDefault = value;
        return;
    }
    auto &local = localDefaults_[int(sym.kind)];
    for (auto &entry : local) {
        if (entry.first == sym.id) {
            entry.second = value;
            return;
        }
    }
    local.emplace_back(sym.id, value);
}

void Graph::set(Object &obj, const Sym &sym, const Str *value) {
    if (!obj.ownValues || sym.id >= obj.valueCount) {
        const auto &list = syms(sym.kind);
        const Str **grown = allocValues(list.size());
        std::copy(obj.values, obj.values + obj.valueCount, grown);
        for (size_t id = obj.valueCount; id < list.size(); ++id)
            grown[id] = list[id]->backfill;
        obj.values = grown;  // the old array stays in the arena until the graph goes
        obj.valueCount = uint32_t(list.size());
        obj.ownValues = true;
    }
    obj.values[sym.id] = value;
}

void Graph::fillDefaults(Object &obj, Kind kind) {
    const auto &list = syms(kind);
    if (list.empty())
        return;
    SharedDefaults &shared = sharedDefaults_[int(kind)];
    uint64_t version = root_->shared_->defaultsVersion;
    if (!shared.values || shared.version != version) {
        shared.values = allocValues(list.size());
        shared.count = uint32_t(list.size());
        shared.version = version;
        for (size_t id = 0; id < list.size(); ++id)
            shared.values[id] = defaultOf(*list[id]);
    }
    obj.values = shared.values;
    obj.valueCount = shared.count;
    obj.ownValues = false;
}

const Str **Graph::allocValues(size_t n) {
    void *p = root_->shared_->arena.allocate(n * sizeof(const Str *), alignof(const Str *));
    return static_cast<const Str **>(p);
}

}  // namespace nodix
