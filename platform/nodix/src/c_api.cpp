// The C interface: thin wrappers that convert between the opaque C handles
// and the model, and keep C++ exceptions from crossing into C callers.
//
// A graph handle points at its Graph, a node or edge handle at its record
// in the root's record store; the store tells a record's graph and number
// from its address.
#include "nodix/graph.h"

#include "diagnostics.hpp"
#include "dot_lexer.hpp"
#include "dot_reader.hpp"
#include "dot_writer.hpp"
#include "model.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

using nodix::Dir;
using nodix::EdgeRec;
using nodix::Graph;
using nodix::Kind;
using nodix::NodeRec;
using nodix::Obj;
using nodix::Str;
using nodix::Sym;

namespace {

Graph *G(Agraph_t *g) { return reinterpret_cast<Graph *>(g); }
NodeRec *N(Agnode_t *n) { return reinterpret_cast<NodeRec *>(n); }
EdgeRec *E(Agedge_t *e) { return reinterpret_cast<EdgeRec *>(e); }
Sym *S(Agsym_t *s) { return reinterpret_cast<Sym *>(s); }
Agraph_t *C(Graph *g) { return reinterpret_cast<Agraph_t *>(g); }
Agnode_t *C(NodeRec *n) { return reinterpret_cast<Agnode_t *>(n); }
Agedge_t *C(EdgeRec *e) { return reinterpret_cast<Agedge_t *>(e); }
Agsym_t *C(Sym *s) { return reinterpret_cast<Agsym_t *>(s); }

// Printable excerpt of the text a syntax error was found near.
std::string excerpt(const std::string &text) {
    constexpr size_t kMax = 40;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kMax; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : char(c));
    }
    if (text.size() > kMax)
        out += "...";
    return out;
}

// After an error the rest of the stream is not read as graphs.
void drain(FILE *in) {
    char buf[8192];
    while (std::fread(buf, 1, sizeof buf, in) == sizeof buf) {
    }
}

// The number of a node of g's root, or kNoSeq when it belongs to another graph.
uint32_t nodeSeq(Graph *g, Agnode_t *n) {
    return Graph::rootOf(*N(n)) == g->root() ? Graph::seqOf(*N(n)) : nodix::kNoSeq;
}
uint32_t edgeSeq(Graph *g, Agedge_t *e) {
    return Graph::rootOf(*E(e)) == g->root() ? Graph::seqOf(*E(e)) : nodix::kNoSeq;
}

bool holdsNode(Graph *g, Agnode_t *n, uint32_t &seq) {
    seq = nodeSeq(g, n);
    return seq != nodix::kNoSeq && g->containsNode(seq);
}
bool holdsEdge(Graph *g, Agedge_t *e, uint32_t &seq) {
    seq = edgeSeq(g, e);
    return seq != nodix::kNoSeq && g->containsEdge(seq);
}

// Walking a node's edges mostly goes with reading the degree of the node at
// each edge's other end and, for some edges, attributes from the edge's
// record: both anywhere in memory.  The walk starts loading them some edges
// ahead (the other ends are in the list beside the edges), so the misses of
// several edges overlap.
constexpr uint32_t kRecordsAhead = 8, kEndsAhead = 4;

void prefetchAhead(Graph *g, const nodix::Adjacency &adj, Dir d, uint32_t node, uint32_t pos) {
    uint32_t inArray = adj.arrayDegree(d, node);
    if (pos + kRecordsAhead < inArray)
        __builtin_prefetch(&g->edgeRec(adj.array(d, node)[pos + kRecordsAhead].edge));
    if (pos + kEndsAhead < inArray)
        adj.prefetch(adj.array(d, node)[pos + kEndsAhead].other);
}

// The first edge at or after a position of a node's list that g holds;
// remembers where it was found.
Agedge_t *walk(Graph *g, const nodix::Adjacency &adj, Dir d, uint32_t node, uint32_t pos) {
    uint32_t degree = adj.degree(d, node);
    for (; pos < degree; ++pos) {
        uint32_t e = adj.at(d, node, pos);
        if (g->isRoot() || g->containsEdge(e)) {
            const EdgeRec &rec = g->edgeRec(e);
            uint32_t other = pos < adj.arrayDegree(d, node) ? adj.array(d, node)[pos].other
                             : d == nodix::kOut                ? rec.head()
                                                               : rec.tail();
            g->data().cursor[d] = {e, pos, node, other, &rec};
            prefetchAhead(g, adj, d, node, pos);
            return C(&g->edgeRec(e));
        }
    }
    return nullptr;
}

// g's data when g is a root graph whose edge lists are up to date: the
// common case, for which the walks and degrees below have short paths.
nodix::RootData *plainRoot(Graph *g) {
    if (!g->isRoot())
        return nullptr;
    nodix::RootData &d = g->data();
    return d.adjacency.current(d.edges, d.nodes.size()) ? &d : nullptr;
}

// The slow paths stay out of line: inlined, they would make the short
// paths above and below save and restore registers on every call.
__attribute__((noinline)) Agedge_t *firstSlow(Agraph_t *graph, Agnode_t *n, Dir d) {
    uint32_t seq;
    if (!graph || !n || !holdsNode(G(graph), n, seq))
        return nullptr;
    Graph *g = G(graph);
    const nodix::Adjacency &adj = g->adjacency();
    // The first records of the list: the walk prefetches from there on.
    uint32_t inArray = adj.arrayDegree(d, seq);
    const nodix::Adjacency::Entry *list = adj.array(d, seq);
    for (uint32_t i = 1; i < inArray && i <= kRecordsAhead; ++i)
        __builtin_prefetch(&g->edgeRec(list[i].edge));
    return walk(g, adj, d, seq, 0);
}

__attribute__((noinline)) Agedge_t *nextSlow(Agraph_t *graph, Agedge_t *e, Dir d) {
    uint32_t seq;
    if (!graph || !e || !holdsEdge(G(graph), e, seq))
        return nullptr;
    Graph *g = G(graph);
    const nodix::Adjacency &adj = g->adjacency();
    uint32_t node = d == nodix::kOut ? E(e)->tail() : E(e)->head();
    const nodix::Cursor &c = g->data().cursor[d];
    uint32_t pos = c.edge == seq && c.pos < adj.degree(d, node) && adj.at(d, node, c.pos) == seq
                       ? c.pos
                       : adj.position(d, node, seq);
    return walk(g, adj, d, node, pos + 1);
}

inline Agedge_t *first(Agraph_t *graph, Agnode_t *n, Dir d) {
    if (graph && n) {
        Graph *g = G(graph);
        if (nodix::RootData *rd = plainRoot(g); rd && Graph::rootOf(*N(n)) == g) {
            uint32_t node = Graph::seqOf(*N(n));
            const nodix::Adjacency &adj = rd->adjacency;
            uint32_t degree = adj.arrayDegree(d, node);
            if (degree == 0) {
                if (adj.arrayOnly(d, node))
                    return nullptr;
                return firstSlow(graph, n, d);
            }
            const nodix::Adjacency::Entry *list = adj.array(d, node);
            for (uint32_t i = 1; i < degree && i <= kRecordsAhead; ++i)
                __builtin_prefetch(&g->edgeRec(list[i].edge));
            EdgeRec &rec = g->edgeRec(list[0].edge);
            rd->cursor[d] = {list[0].edge, 0, node, list[0].other, &rec};
            return C(&rec);
        }
    }
    return firstSlow(graph, n, d);
}

// The edge after the one the last walk handed out, the common case, in
// few steps.
inline Agedge_t *next(Agraph_t *graph, Agedge_t *e, Dir d) {
    if (graph && e) {
        Graph *g = G(graph);
        // The edge the cursor holds is one of this root's.
        if (nodix::RootData *rd = plainRoot(g)) {
            nodix::Cursor &c = rd->cursor[d];
            if (c.rec == E(e)) {
                uint32_t node = c.node;  // (the edge's own record is anywhere in memory)
                const nodix::Adjacency &adj = rd->adjacency;
                uint32_t pos = c.pos + 1;
                if (pos >= adj.arrayDegree(d, node)) {
                    if (adj.arrayOnly(d, node))
                        return nullptr;
                    return nextSlow(graph, e, d);
                }
                nodix::Adjacency::Entry found = adj.array(d, node)[pos];
                EdgeRec &rec = g->edgeRec(found.edge);
                c = {found.edge, pos, node, found.other, &rec};
                prefetchAhead(g, adj, d, node, pos);
                return C(&rec);
            }
        }
    }
    return nextSlow(graph, e, d);
}

__attribute__((noinline)) int degreeSlow(Agraph_t *g, Agnode_t *n, int in, int out);

}  // namespace

extern "C" {

Agraph_t *agread(FILE *stream, Agdisc_t *) {
    if (!stream)
        return nullptr;
    try {
        errno = 0;
        Agraph_t *g = C(nodix::readGraph(stream).release());
        // A failed read must not pass for the end of the stream.
        if (!g && std::ferror(stream)) {
            nodix::diag::error(std::string("read error: ") + std::strerror(errno ? errno : EIO));
            return nullptr;
        }
        return g;
    } catch (const nodix::SyntaxError &e) {
        std::string msg = "syntax error in line " + std::to_string(e.line);
        msg += e.detail.empty() ? " near '" + excerpt(e.near) + "'" : ": " + e.detail;
        nodix::diag::error(msg);
    } catch (const std::bad_alloc &) {
        nodix::diag::error("out of memory while reading a graph");
    }
    drain(stream);
    return nullptr;
}

int agwrite(Agraph_t *g, FILE *stream) {
    if (!g || !stream || !G(g)->isRoot())
        return -1;
    try {
        return nodix::writeGraph(*G(g), stream) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        nodix::diag::error("out of memory while writing a graph");
        return -1;
    }
}

void agsetfile(const char *name) { nodix::diag::setInput(name); }

int agclose(Agraph_t *g) {
    if (!g || !G(g)->isRoot())
        return -1;
    delete G(g);
    return 0;
}

int agerrors(void) { return nodix::diag::errorCount(); }

Agsym_t *agattr(Agraph_t *g, int kind, const char *name, const char *deflt) {
    if (!g || !name || kind < AGRAPH || kind > AGEDGE)
        return nullptr;
    Graph *graph = G(g);
    Kind k = Kind(kind);
    if (!deflt)
        return C(graph->findSym(k, name));
    try {
        auto &strings = graph->strings();
        const Str *value = strings.internCString(deflt);
        Sym *sym = graph->findSym(k, name);
        if (!sym) {
            // Objects that exist now take the new default, in the root; a
            // subgraph keeps its default to itself.
            sym = graph->declare(k, name, graph->isRoot() ? value : strings.empty());
        }
        if (k == Kind::Graph)
            graph->set(*graph, *sym, value);
        else
            graph->setDefault(*sym, value);
        return C(sym);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The object behind a void * handle, when it is of the attribute's kind and
// graph.
static Obj *objectFor(void *obj, const Sym &sym) {
    auto *o = static_cast<Obj *>(obj);
    if (o->kind() != sym.kind)
        return nullptr;
    switch (sym.kind) {
    case Kind::Graph: return static_cast<Graph *>(o)->root() == sym.root ? o : nullptr;
    case Kind::Node:
    case Kind::Edge: return Graph::rootOf(*o) == sym.root ? o : nullptr;
    }
    return nullptr;
}

const char *agxget(void *obj, Agsym_t *sym) {
    Obj *o = obj && sym ? objectFor(obj, *S(sym)) : nullptr;
    return o ? Graph::get(*o, *S(sym))->c_str() : "";
}

int agxset(void *obj, Agsym_t *sym, const char *value) {
    Obj *o = obj && sym && value ? objectFor(obj, *S(sym)) : nullptr;
    if (!o)
        return -1;
    Graph &root = *S(sym)->root;
    try {
        root.setShared(*o, *S(sym), root.strings().internCString(value));
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

Agnode_t *agfstnode(Agraph_t *g) {
    if (!g || G(g)->nodeCount() == 0)
        return nullptr;
    return C(&G(g)->nodeRec(G(g)->nodeAt(0)));
}

Agnode_t *agnxtnode(Agraph_t *g, Agnode_t *n) {
    if (!g || !n)
        return nullptr;
    Graph *graph = G(g);
    // A root holds its nodes in number order: the next one is the next number.
    if (graph->isRoot() && Graph::rootOf(*N(n)) == graph) [[likely]] {
        uint32_t seq = Graph::seqOf(*N(n));
        return size_t(seq) + 1 < graph->nodeCount() ? C(&graph->nodeRec(seq + 1)) : nullptr;
    }
    uint32_t seq = nodeSeq(graph, n);
    long i = seq == nodix::kNoSeq ? -1 : graph->indexOfNode(seq);
    if (i < 0 || size_t(i) + 1 >= graph->nodeCount())
        return nullptr;
    return C(&graph->nodeRec(graph->nodeAt(uint32_t(i) + 1)));
}

Agedge_t *agfstout(Agraph_t *g, Agnode_t *n) { return first(g, n, nodix::kOut); }
Agedge_t *agnxtout(Agraph_t *g, Agedge_t *e) { return next(g, e, nodix::kOut); }
Agedge_t *agfstin(Agraph_t *g, Agnode_t *n) { return first(g, n, nodix::kIn); }
Agedge_t *agnxtin(Agraph_t *g, Agedge_t *e) { return next(g, e, nodix::kIn); }

// The ends of the edge a walk just handed out are known without reading its
// record (which is anywhere in memory).
Agnode_t *agtail(Agedge_t *e) {
    if (!e)
        return nullptr;
    Graph *root = Graph::rootOf(*E(e));
    nodix::Cursor &c = root->data().cursor[nodix::kIn];
    if (c.rec != E(e))
        return C(&root->nodeRec(E(e)->tail()));
    c.otherRec = &root->nodeRec(c.other);
    return C(static_cast<NodeRec *>(const_cast<Obj *>(c.otherRec)));
}
Agnode_t *aghead(Agedge_t *e) {
    if (!e)
        return nullptr;
    Graph *root = Graph::rootOf(*E(e));
    nodix::Cursor &c = root->data().cursor[nodix::kOut];
    if (c.rec != E(e))
        return C(&root->nodeRec(E(e)->head()));
    c.otherRec = &root->nodeRec(c.other);
    return C(static_cast<NodeRec *>(const_cast<Obj *>(c.otherRec)));
}

int agdegree(Agraph_t *g, Agnode_t *n, int in, int out) {
    if (g && n) {
        Graph *graph = G(g);
        nodix::RootData *rd = plainRoot(graph);
        uint32_t seq = nodix::kNoSeq;
        if (rd) {
            // A node just handed out as the other end of a walked edge is
            // one of this root's, and its number is at hand.
            if (rd->cursor[nodix::kIn].otherRec == N(n))
                seq = rd->cursor[nodix::kIn].other;
            else if (rd->cursor[nodix::kOut].otherRec == N(n))
                seq = rd->cursor[nodix::kOut].other;
            else if (Graph::rootOf(*N(n)) == graph)
                seq = Graph::seqOf(*N(n));
        }
        if (seq != nodix::kNoSeq) {
            uint32_t small = rd->adjacency.smallDegrees(seq);
            uint32_t inDegree = small >> 4, outDegree = small & 15;
            if (inDegree < 15 && outDegree < 15)
                return int((in ? inDegree : 0) + (out ? outDegree : 0));
        }
    }
    return degreeSlow(g, n, in, out);
}

}  // extern "C"

namespace {

int degreeSlow(Agraph_t *g, Agnode_t *n, int in, int out) {
    uint32_t seq;
    if (!g || !n || !holdsNode(G(g), n, seq))
        return 0;
    Graph *graph = G(g);
    const nodix::Adjacency &adj = graph->adjacency();
    if (graph->isRoot()) [[likely]]
        return (in ? int(adj.degree(nodix::kIn, seq)) : 0) + (out ? int(adj.degree(nodix::kOut, seq)) : 0);
    int k = 0;
    for (Dir d : {nodix::kIn, nodix::kOut}) {
        if (!(d == nodix::kIn ? in : out))
            continue;
        uint32_t degree = adj.degree(d, seq);
        for (uint32_t pos = 0; pos < degree; ++pos)
            k += graph->containsEdge(adj.at(d, seq, pos));
    }
    return k;
}

}  // namespace

extern "C" {

Agedge_t *agedge(Agraph_t *g, Agnode_t *t, Agnode_t *h, const char *, int create) {
    if (!g || !t || !h)
        return nullptr;
    Graph *graph = G(g);
    // Both ends must be nodes of this graph's root: an edge never joins two graphs.
    uint32_t tail = nodeSeq(graph, t), head = nodeSeq(graph, h);
    if (tail == nodix::kNoSeq || head == nodix::kNoSeq)
        return nullptr;
    try {
        if (!create) {
            const nodix::Adjacency &adj = graph->adjacency();
            auto find = [&](uint32_t from, uint32_t to) -> Agedge_t * {
                uint32_t degree = adj.degree(nodix::kOut, from);
                for (uint32_t pos = 0; pos < degree; ++pos) {
                    uint32_t e = adj.at(nodix::kOut, from, pos);
                    if (graph->edgeRec(e).head() == to && graph->containsEdge(e))
                        return C(&graph->edgeRec(e));
                }
                return nullptr;
            };
            if (Agedge_t *e = find(tail, head))
                return e;
            return graph->directed() ? nullptr : find(head, tail);
        }
        return C(&graph->edgeRec(graph->edge(tail, head)));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // extern "C"
