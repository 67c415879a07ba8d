/*
 * Implements the graph model: roots and subgraphs, nodes and edges kept by number in the root's
 * record stores, attribute declarations, defaults and per-object value arrays, and the adjacency
 * arrays. Nodes and edges are always created in the root and then joined to the calling subgraph
 * and its ancestors, each join also prepended to the root's per-number membership lists. Value
 * arrays live in the root's arena and are never freed singly. An array with `own` clear is shared
 * and is copied before any change, and shared default arrays are remade whenever `defaultsVersion`
 * moves. Adjacency arrays are built by counting sort and later extended by per-node lists until a
 * rebuild pays off.
 */
#include "model.hpp"

#include <algorithm>
#include <new>
#include <thread>

namespace nodix {

Graph::Graph(Graph *parent, const Str *name)
    : parent_(parent), root_(parent ? parent->root_ : this), name_(name) {
    // Only the kind goes in; a graph starts with no values until a parent's are copied or set()
    // gives it some.
    init(Kind::Graph, nullptr);
}

Graph::~Graph() = default;

std::unique_ptr<Graph> Graph::createRoot(std::string_view name, bool directed, bool strict, bool htmlName) {
    std::unique_ptr<Graph> g(new Graph(nullptr, nullptr));
    // shared_ must exist before strings() below, which reaches the pool through data() and so
    // through root_->shared_.
    g->shared_ = std::make_unique<RootData>(g.get());
    g->shared_->directed = directed;
    g->shared_->strict = strict;
    // An empty, non-HTML name leaves the root anonymous (name_ null).
    if (!name.empty() || htmlName)
        g->name_ = g->strings().intern(name, htmlName);
    return g;
}

Graph *Graph::subgraph(const Str *name) {
    // Only a named subgraph is reopened; each call with a null name makes a new one.
    if (name) {
        if (auto it = childByName_.find(name->view()); it != childByName_.end())
            return it->second;
    }
    std::unique_ptr<Graph> child(new Graph(this, name));
    // Graph attributes are inherited at creation.
    if (const Values *v = values()) {
        Values *copy = allocValues(v->count);
        // Marked own so that set() on the child writes in place instead of copying; the parent's
        // array is never shared with it.
        copy->own = 1;
        std::copy(v->at(), v->at() + v->count, copy->at());
        child->setValues(copy);
    }
    // Called on the parent, so this records the parent's edge count.
    child->parentEdgesAtCreation_ = edgeCount();
    Graph *raw = child.get();
    children_.push_back(std::move(child));
    if (name)
        childByName_.emplace(name->view(), raw);
    return raw;
}

uint32_t Graph::findOrMakeNode(std::string_view name, uint64_t h, bool html, uint8_t form) {
    RootData &d = data();
    // The slot is either the node's or the empty one where it belongs; it is filled at the end,
    // after the record exists.
    NameIndex::Slot *slot = d.nodeByName.find(name, h);
    if (slot->used())
        return slot->seq();
    uint32_t seq = d.nodes.size();
    // kNoSeq means no node, so the last number stays unused.
    if (seq == kNoSeq)
        throw std::bad_alloc();
    // Short names written bare live in the node's record; others in a Str.
    bool inlineName = !html && form == kFormBare && name.size() <= kShortName;
    Str *s = inlineName ? nullptr : makeStr(d.arena, name, html, 0, form);
    // Nodes made under unchanged defaults get the same array (own clear), so each costs no copy.
    Values *defaults = fillDefaults(Kind::Node);
    Obj *rec = d.nodes.append();
    rec->w0 = inlineName ? packName(name) : reinterpret_cast<uintptr_t>(s);
    // init() writes only vk, so w0 set above survives.
    rec->init(Kind::Node, defaults);
    d.nodeByName.fill(slot, seq, name, h, s);
    return seq;
}

void Graph::addNode(uint32_t seq) {
    // Membership of a subgraph implies membership of all its ancestors, so
    // the walk up can stop at the first graph that already has the node.
    RootData &d = data();
    for (Graph *g = this; !g->isRoot(); g = g->parent_) {
        auto [it, added] = g->nodeIndex_.emplace(seq, uint32_t(g->nodes_.size()));
        if (!added)
            break;
        g->nodes_.push_back(seq);
        // Grown to the whole node count rather than seq + 1, so later nodes rarely regrow it.
        if (d.nodeSubs.size() <= seq)
            d.nodeSubs.resize(d.nodes.size(), nullptr);
        // Prepended: for node 7 added in C inside B, C is linked first, then B, so nodeSubs[7]
        // reads B then C.
        d.nodeSubs[seq] = new (d.arena.allocate(sizeof(Membership), alignof(Membership)))
            Membership{g, d.nodeSubs[seq]};
    }
}

uint32_t Graph::edge(uint32_t tail, uint32_t head) {
    RootData &d = data();
    uint64_t key = 0;
    if (d.strict) {
        uint32_t a = tail, b = head;
        // For undirected graphs the pair is ordered: 5–2 and 2–5 both become key (2 << 32) | 5.
        if (!d.directed && a > b)
            std::swap(a, b);
        key = (uint64_t(a) << 32) | b;
        if (auto it = d.edgeBetween.find(key); it != d.edgeBetween.end()) {
            // A reused edge still joins this subgraph and its ancestors.
            if (!isRoot())
                addEdge(it->second);
            return it->second;
        }
    }
    uint32_t seq = d.edges.size();
    if (seq == kNoSeq)
        throw std::bad_alloc();
    Values *defaults = fillDefaults(Kind::Edge);
    Obj *rec = d.edges.append();
    // Tail in the low word, head in the high, as EdgeRec reads them.
    rec->w0 = tail | (uint64_t(head) << 32);
    rec->init(Kind::Edge, defaults);
    if (d.strict)
        d.edgeBetween.emplace(key, seq);
    if (!isRoot())
        addEdge(seq);
    return seq;
}

void Graph::addEdge(uint32_t seq) {
    RootData &d = data();
    const EdgeRec &e = edgeRec(seq);
    // The ends join first, so any subgraph holding an edge holds both its nodes.
    addNode(e.tail());
    addNode(e.head());
    for (Graph *g = this; !g->isRoot(); g = g->parent_) {
        auto [it, added] = g->edgeIndex_.emplace(seq, uint32_t(g->edges_.size()));
        if (!added)
            break;
        g->edges_.push_back(seq);
        if (d.edgeSubs.size() <= seq)
            d.edgeSubs.resize(d.edges.size(), nullptr);
        d.edgeSubs[seq] = new (d.arena.allocate(sizeof(Membership), alignof(Membership)))
            Membership{g, d.edgeSubs[seq]};
    }
}

long Graph::indexOfNode(uint32_t seq) const {
    if (isRoot())
        return seq < nodeCount() ? long(seq) : -1;
    auto it = nodeIndex_.find(seq);
    return it == nodeIndex_.end() ? -1 : long(it->second);
}

long Graph::indexOfEdge(uint32_t seq) const {
    if (isRoot())
        return seq < edgeCount() ? long(seq) : -1;
    auto it = edgeIndex_.find(seq);
    return it == edgeIndex_.end() ? -1 : long(it->second);
}

Sym *Graph::findSym(Kind kind, std::string_view name) const {
    const auto &byName = data().symByName[int(kind)];
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

Sym *Graph::declare(Kind kind, std::string_view name, const Str *backfill) {
    if (Sym *s = findSym(kind, name))
        return s;
    RootData &d = data();
    auto &list = d.syms[int(kind)];
    const Str *interned = strings().intern(name);
    // Both rootDefault and backfill start as `backfill`; the id is the position in the kind's
    // list.
    list.push_back(std::make_unique<Sym>(Sym{kind, uint32_t(list.size()), interned, backfill, backfill, root_}));
    // Retires every graph's shared default arrays, so nodes made from now on get a slot for this
    // attribute.
    ++d.defaultsVersion;
    d.symByName[int(kind)].emplace(interned->view(), list.back().get());
    return list.back().get();
}

const Str *Graph::defaultOf(const Sym &sym) const {
    // Only subgraph overrides are searched, nearest first; the root's default is the Sym's own.
    for (const Graph *g = this; !g->isRoot(); g = g->parent_) {
        for (const auto &[id, value] : g->localDefaults_[int(sym.kind)])
            if (id == sym.id)
                return value;
    }
    return sym.rootDefault;
}

void Graph::setDefault(Sym &sym, const Str *value) {
    // Bumped even when the value is unchanged, forcing a remake of the shared defaults.
    ++data().defaultsVersion;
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

void Graph::set(Obj &obj, const Sym &sym, const Str *value) {
    Values *v = obj.values();
    // Copies when there is no array, when it is shared, or when it predates the attribute: count 2
    // with 4 declared gives a new array of 4, slots 2 and 3 holding backfill.
    if (!v || !v->own || sym.id >= v->count) {
        const auto &list = syms(sym.kind);
        Values *grown = allocValues(list.size());
        grown->own = 1;
        uint32_t old = v ? v->count : 0;
        if (old)
            std::copy(v->at(), v->at() + old, grown->at());
        for (size_t id = old; id < list.size(); ++id)
            grown->at()[id] = list[id]->backfill;
        obj.setValues(grown);  // the old array stays in the arena until the graph goes
        v = grown;
    }
    v->at()[sym.id] = value;
}

void Graph::setShared(Obj &obj, const Sym &sym, const Str *value) {
    const Values *from = obj.values();
    if (!from || from->own) {
        set(obj, sym, value);
        return;
    }
    // Direct-mapped over 16 entries, keyed by the source array, the value and the attribute id.
    auto key = reinterpret_cast<uintptr_t>(from) ^ (reinterpret_cast<uintptr_t>(value) >> 3) ^ sym.id;
    RootData::ValueChange &c = data().valueChanges[(key ^ (key >> 4) ^ (key >> 8)) & 15];
    if (c.from == from && c.sym == &sym && c.value == value) {
        // The first object given the change holds the result as its own
        // until a second one takes it: unless it has changed it since, from
        // then on the array is shared (and copied before any other change).
        Values *r = c.result;
        bool same = r->own == 0;  // shared already: never changed in place
        if (!same) {
            // Checks that r still equals `from` with just this change: ids below from->count from
            // `from`, later ones backfill.
            same = r->count >= from->count && sym.id < r->count;
            const auto &list = syms(sym.kind);
            for (uint32_t id = 0; same && id < r->count; ++id) {
                const Str *want = id == sym.id ? value : id < from->count ? from->at()[id] : list[id]->backfill;
                same = r->at()[id] == want;
            }
        }
        if (same) {
            r->own = 0;
            obj.setValues(r);
            return;
        }
    }
    set(obj, sym, value);
    // Remembers the array this object now holds, for the next object with the same values and
    // change.
    c = {from, &sym, value, obj.values()};
}

Values *Graph::makeDefaults(Kind kind) {
    const auto &list = syms(kind);
    SharedDefaults &shared = sharedDefaults_[int(kind)];
    if (list.empty()) {
        shared.values = nullptr;
    } else {
        shared.values = allocValues(list.size());
        for (size_t id = 0; id < list.size(); ++id)
            shared.values->at()[id] = defaultOf(*list[id]);
    }
    // Stamped with the version, so fillDefaults() reuses it until a declaration or default change.
    shared.version = data().defaultsVersion;
    shared.valid = true;
    return shared.values;
}

Values *Graph::allocValues(size_t n) {
    if (n > UINT32_MAX)
        throw std::bad_alloc();
    // Header plus n pointers; the pointers are left unset, so each caller fills all of them.
    void *p = data().arena.allocate(sizeof(Values) + n * sizeof(const Str *), alignof(Values));
    auto *v = static_cast<Values *>(p);
    v->count = uint32_t(n);
    v->own = 0;
    return v;
}

// --- Adjacency ---

void Adjacency::catchUp(const RecordStore &edges, uint32_t nodeCount) {
    // The arrays are sized by node count, so a change of it needs a full build.
    if (!built_ || nodeCount != nodes_) {
        build(edges, nodeCount);
        return;
    }
    // Edges made after the build join short per-node lists; once these hold
    // many edges the arrays are built again.
    size_t pending = edges.size() - linked_;
    // Rebuild once the pending lists outgrow a quarter of the arrays, but never below 4096: with
    // 100000 edges in arrays, up to 25000 may wait in lists.
    if (extraCount_ + pending > std::max<size_t>(4096, inArrays_ / 4)) {
        build(edges, nodeCount);
        return;
    }
    for (uint32_t i = linked_; i < edges.size(); ++i) {
        const auto &e = static_cast<const EdgeRec &>(*edges.at(i));
        uint32_t ends[2] = {e.tail(), e.head()};
        for (int d = 0; d < 2; ++d) {
            if (hasExtra_[d].empty())
                hasExtra_[d].resize(nodes_, false);
            extra_[d][ends[d]].push_back(i);
            hasExtra_[d][ends[d]] = true;
            uint8_t &small = small_[ends[d]];
            // Counts stop at 15; from there degree() adds the array and list sizes.
            if (((small >> (4 * d)) & 15) < 15)
                small = uint8_t(small + (1 << (4 * d)));
        }
        ++extraCount_;
    }
    linked_ = edges.size();
}

namespace {

// One direction's lists: counts per node, then starts, then a stable fill
// in edge order.  `fill` holds nodeCount + 1 zeros and ends holding each
// node's end (the next one's start).
void buildLists(const RecordStore &edges, uint32_t nodeCount, Dir d, uint32_t *fill, Adjacency::Entry *list) {
    // Counting sort, stable since edges are visited by number; each node's group is then sorted by
    // edge number, which position() searches. Tails 0, 2, 0 over 3 nodes: counts give fill
    // [0,2,0,1], sums [0,2,2,1], and filling leaves [2,2,3,1], the ends 2, 2, 3.
    uint32_t m = edges.size();
    // The records a chunk at a time: the number of each is then at hand.
    auto forEachEdge = [&](auto f) {
        // Walking whole chunks avoids a division per edge in RecordStore::at().
        for (uint32_t base = 0; base < m; base += RecordStore::kPerChunk) {
            const auto *chunk = static_cast<const EdgeRec *>(edges.at(base));
            uint32_t n = std::min(RecordStore::kPerChunk, m - base);
            for (uint32_t j = 0; j < n; ++j)
                f(base + j, chunk[j]);
        }
    };
    if (d == kOut)
        forEachEdge([&](uint32_t, const EdgeRec &e) { ++fill[e.tail() + 1]; });
    else
        forEachEdge([&](uint32_t, const EdgeRec &e) { ++fill[e.head() + 1]; });
    // fill[n]: the start of node n's group; filling moves it to n's end.
    for (uint32_t n = 1; n < nodeCount; ++n)
        fill[n] += fill[n - 1];
    if (d == kOut)
        forEachEdge([&](uint32_t i, const EdgeRec &e) { list[fill[e.tail()]++] = {i, e.head()}; });
    else
        forEachEdge([&](uint32_t i, const EdgeRec &e) { list[fill[e.head()]++] = {i, e.tail()}; });
}

}  // namespace

void Adjacency::build(const RecordStore &edges, uint32_t nodeCount) {
    uint32_t m = edges.size();
    // Release first: a rebuild should not hold both copies.
    for (int d = 0; d < 2; ++d) {
        list_[d].release();
        std::vector<bool>().swap(hasExtra_[d]);
        extra_[d].clear();
    }
    small_.release();
    start_.release();
    // The two directions are built apart, each in its own arrays (they
    // share no cache line), on two threads for a big graph, and their
    // starts then interleaved.  Everything is allocated here, so the
    // second thread only computes.
    TableArray<uint32_t> fill[2];
    for (int d = 0; d < 2; ++d) {
        // Left unset: the fill pass writes all m entries; fill itself must start at zero.
        list_[d].reset(m, false);
        fill[d].reset(size_t(nodeCount) + 1, true);
    }
    start_.reset(2 * size_t(nodeCount) + 2, false);
    small_.reset(nodeCount, false);
    auto build = [&](Dir d) { buildLists(edges, nodeCount, d, fill[d].data(), list_[d].data()); };
    std::thread helper;
    // The helper and this thread write different arrays; the lambda refers to locals, so the
    // helper is joined before they go.
    if (m >= kParallelBuildFrom)
        helper = helperThread([&] { build(kIn); });
    build(kOut);
    if (helper.joinable())
        helper.join();
    else
        build(kIn);
    // fill[d][n] is node n's end in direction d: n + 1's start.
    start_[0] = start_[1] = 0;
    for (size_t n = 0; n < nodeCount; ++n) {
        uint32_t outEnd = fill[kOut][n], inEnd = fill[kIn][n];
        // start_[2n + d] was written by the previous pass of the loop (or just above for node 0),
        // so the order matters.
        uint32_t out = std::min<uint32_t>(outEnd - start_[2 * n + kOut], 15);
        uint32_t in = std::min<uint32_t>(inEnd - start_[2 * n + kIn], 15);
        small_[n] = uint8_t(out | (in << 4));
        start_[2 * n + 2 + kOut] = outEnd;
        start_[2 * n + 2 + kIn] = inEnd;
    }
    built_ = true;
    nodes_ = nodeCount;
    // All m edges are in the arrays and none waits in lists.
    inArrays_ = linked_ = m;
    extraCount_ = 0;
}

uint32_t Adjacency::position(Dir d, uint32_t node, uint32_t edge) const {
    const Entry *first = array(d, node), *last = first + arrayDegree(d, node);
    // Edges below inArrays_ lie in the sorted array part.
    if (edge < inArrays_)
        return uint32_t(std::lower_bound(first, last, edge, [](const Entry &a, uint32_t b) { return a.edge < b; }) -
                        first);
    const auto &extra = extra_[d].at(node);
    // Later edges were appended in number order, so their list is sorted too and follows the array
    // part.
    return uint32_t(last - first) + uint32_t(std::lower_bound(extra.begin(), extra.end(), edge) - extra.begin());
}

}  // namespace nodix
