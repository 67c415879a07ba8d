// The C interface: thin wrappers that convert between the opaque C handles
// and the model, and keep C++ exceptions from crossing into C callers.
#include "nodix/graph.h"

#include "diagnostics.hpp"
#include "dot_lexer.hpp"
#include "dot_reader.hpp"
#include "dot_writer.hpp"
#include "model.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using nodix::Edge;
using nodix::Graph;
using nodix::Kind;
using nodix::Node;
using nodix::Str;
using nodix::Sym;

namespace {

Graph *G(Agraph_t *g) { return reinterpret_cast<Graph *>(g); }
Node *N(Agnode_t *n) { return reinterpret_cast<Node *>(n); }
Edge *E(Agedge_t *e) { return reinterpret_cast<Edge *>(e); }
Sym *S(Agsym_t *s) { return reinterpret_cast<Sym *>(s); }
Agraph_t *C(Graph *g) { return reinterpret_cast<Agraph_t *>(g); }
Agnode_t *C(Node *n) { return reinterpret_cast<Agnode_t *>(n); }
Agedge_t *C(Edge *e) { return reinterpret_cast<Agedge_t *>(e); }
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
        const Str *value = strings.intern(deflt);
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
static nodix::Object *objectFor(void *obj, const Sym &sym) {
    auto *o = static_cast<nodix::Object *>(obj);
    if (o->kind != sym.kind)
        return nullptr;
    switch (sym.kind) {
    case Kind::Graph: return static_cast<Graph *>(o)->root() == sym.root ? o : nullptr;
    case Kind::Node: return static_cast<Node *>(o)->root == sym.root ? o : nullptr;
    case Kind::Edge: return static_cast<Edge *>(o)->root == sym.root ? o : nullptr;
    }
    return nullptr;
}

const char *agxget(void *obj, Agsym_t *sym) {
    nodix::Object *o = obj && sym ? objectFor(obj, *S(sym)) : nullptr;
    return o ? Graph::get(*o, *S(sym))->text.c_str() : "";
}

int agxset(void *obj, Agsym_t *sym, const char *value) {
    nodix::Object *o = obj && sym && value ? objectFor(obj, *S(sym)) : nullptr;
    if (!o)
        return -1;
    Graph &root = *S(sym)->root;
    try {
        root.set(*o, *S(sym), root.strings().intern(value));
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

Agnode_t *agfstnode(Agraph_t *g) {
    if (!g || G(g)->nodes().empty())
        return nullptr;
    return C(G(g)->nodes().front());
}

Agnode_t *agnxtnode(Agraph_t *g, Agnode_t *n) {
    if (!g || !n)
        return nullptr;
    long i = G(g)->indexOf(N(n));
    const auto &nodes = G(g)->nodes();
    return i < 0 || size_t(i) + 1 >= nodes.size() ? nullptr : C(nodes[size_t(i) + 1]);
}

// Out- and in-edges of a node restricted to the edges of g.
static Agedge_t *nextOutIn(Graph *g, Edge *e, Edge *Edge::*next) {
    while (e && !g->isRoot() && !g->contains(e))
        e = e->*next;
    return C(e);
}

Agedge_t *agfstout(Agraph_t *g, Agnode_t *n) {
    if (!g || !n || !G(g)->contains(N(n)))
        return nullptr;
    G(g)->linkEdges();
    return nextOutIn(G(g), N(n)->firstOut, &Edge::nextOut);
}

Agedge_t *agnxtout(Agraph_t *g, Agedge_t *e) {
    if (!g || !e || !G(g)->contains(E(e)))
        return nullptr;
    G(g)->linkEdges();
    return nextOutIn(G(g), E(e)->nextOut, &Edge::nextOut);
}

Agedge_t *agfstin(Agraph_t *g, Agnode_t *n) {
    if (!g || !n || !G(g)->contains(N(n)))
        return nullptr;
    G(g)->linkEdges();
    return nextOutIn(G(g), N(n)->firstIn, &Edge::nextIn);
}

Agedge_t *agnxtin(Agraph_t *g, Agedge_t *e) {
    if (!g || !e || !G(g)->contains(E(e)))
        return nullptr;
    G(g)->linkEdges();
    return nextOutIn(G(g), E(e)->nextIn, &Edge::nextIn);
}

Agnode_t *agtail(Agedge_t *e) { return e ? C(E(e)->tail) : nullptr; }
Agnode_t *aghead(Agedge_t *e) { return e ? C(E(e)->head) : nullptr; }

int agdegree(Agraph_t *g, Agnode_t *n, int in, int out) {
    if (!g || !n || !G(g)->contains(N(n)))
        return 0;
    Graph *graph = G(g);
    graph->linkEdges();
    if (graph->isRoot())
        return (in ? int(N(n)->inCount) : 0) + (out ? int(N(n)->outCount) : 0);
    int k = 0;
    if (in)
        for (const Edge *e = N(n)->firstIn; e; e = e->nextIn)
            k += graph->contains(e);
    if (out)
        for (const Edge *e = N(n)->firstOut; e; e = e->nextOut)
            k += graph->contains(e);
    return k;
}

Agedge_t *agedge(Agraph_t *g, Agnode_t *t, Agnode_t *h, const char *, int create) {
    if (!g || !t || !h)
        return nullptr;
    Graph *graph = G(g);
    Graph *root = graph->root();
    // Both ends must be nodes of this graph's root: an edge never joins two graphs.
    if (!root->contains(N(t)) || !root->contains(N(h)))
        return nullptr;
    try {
        if (!create) {
            graph->linkEdges();
            for (Edge *e = N(t)->firstOut; e; e = e->nextOut)
                if (e->head == N(h) && graph->contains(e))
                    return C(e);
            if (!graph->directed())
                for (Edge *e = N(h)->firstOut; e; e = e->nextOut)
                    if (e->head == N(t) && graph->contains(e))
                        return C(e);
            return nullptr;
        }
        return C(graph->edge(N(t), N(h)));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // extern "C"
