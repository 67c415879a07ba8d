// How the output keeps the graph:
//
// * Every object is created by the first statement that mentions it, with
//   the defaults in force where that statement stands.  Default statements
//   are written at the top of each graph body, so an object's attributes
//   are written when they differ from the defaults of the body it is
//   written in.
// * Nodes are written in the root body, in root order: explicitly when
//   they carry attributes or when an edge would otherwise create them out
//   of order, and implied by edge statements otherwise.  Before a subgraph
//   is written, every node it holds is created at root level, so the
//   subgraph only lists members and never changes node order.
// * An edge is written in the deepest subgraph holding it; within a body,
//   subgraphs are placed among the edges by the number of the body's edges
//   that existed when the subgraph was made.
// * Attributes of an object are written sorted by name, so the text does
//   not depend on the order in which attributes were declared.
#include "dot_writer.hpp"

#include "dot_lexer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace nodix {

namespace {

bool isIdStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isKeyword(const std::string &s) { return keywordOf(s) != Tok::Id; }

// [-]?(.[0-9]+ | [0-9]+(.[0-9]*)?), as the reader scans numerals.
bool isNumeral(const std::string &s) {
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '-')
        ++i;
    size_t digits = 0;
    while (i < n && isDigit(s[i]))
        ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && isDigit(s[i]))
            ++i, ++digits;
    }
    return i == n && digits > 0;
}

bool isBareId(const std::string &s) {
    if (s.empty())
        return false;
    if (isIdStart(s[0])) {
        for (unsigned char c : s)
            if (!isIdStart(c) && !isDigit(c))
                return false;
        return !isKeyword(s);
    }
    return isNumeral(s);
}

void appendQuoted(std::string &out, const std::string &s) {
    out.push_back('"');
    size_t backslashes = 0;
    for (char c : s) {
        if (c == '"') {
            // An odd run of backslashes would swallow the escape; only values
            // set by a program (never read ones) can hold such a run.
            if (backslashes % 2)
                out.push_back('\\');
            out += "\\\"";
            backslashes = 0;
            continue;
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
        out.push_back(c);
    }
    if (backslashes % 2)
        out.push_back('\\');
    out.push_back('"');
}

struct Item {
    const Sym *sym;
    const Str *value;
};

class Writer {
public:
    Writer(const Graph &root, FILE *out) : root_(root), out_(out), created_(root.nodes().size(), false) {
        for (int k = 0; k < kKinds; ++k) {
            for (const auto &s : root.syms(Kind(k)))
                sorted_[k].push_back(s.get());
            std::sort(sorted_[k].begin(), sorted_[k].end(),
                      [](const Sym *a, const Sym *b) { return a->name->text < b->name->text; });
        }
        tailport_ = root.findSym(Kind::Edge, "tailport");
        headport_ = root.findSym(Kind::Edge, "headport");
    }

    bool write();

private:
    void body(const Graph &g, int depth);
    void subgraph(const Graph &g, int depth);
    void edge(const Graph &g, const Edge &e, int depth);
    void endpoint(const Node &n, const Sym *port, const Edge &e);
    void nodeStmt(const Node &n);
    void createUpTo(uint32_t seq);
    void createForEdge(const Node &n);
    void attrs(const std::vector<Item> &items);
    std::vector<Item> &nodeItems(const Node &n);
    void indent(int depth) { buf_.append(size_t(depth), '\t'); }
    void flushIfFull() {
        if (buf_.size() >= kFlushSize)
            flush();
    }
    void flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size())
            failed_ = true;
        buf_.clear();
    }
    static bool directIn(const Graph &g, const Membership *memberOf) {
        for (; memberOf; memberOf = memberOf->next)
            if (memberOf->graph->parent() == &g)
                return false;
        return true;
    }

    static void prefetch(const Node &n) {
        __builtin_prefetch(&n.name);
        __builtin_prefetch(&n.seq);
    }

    static constexpr size_t kFlushSize = 1 << 16;
    static constexpr size_t kPrefetchAhead = 8;
    const Graph &root_;
    FILE *out_;
    std::string buf_;
    bool failed_ = false;
    std::vector<const Sym *> sorted_[kKinds];
    const Sym *tailport_, *headport_;
    // Root nodes already created by the text written so far, and the first
    // node in root order that may not be.
    std::vector<bool> created_;
    uint32_t nextUncreated_ = 0;
    std::vector<Item> items_;
};

bool Writer::write() {
    if (root_.strict())
        buf_ += "strict ";
    buf_ += root_.directed() ? "digraph" : "graph";
    if (root_.name()) {
        buf_.push_back(' ');
        appendId(buf_, *root_.name());
    }
    buf_ += " {\n";
    body(root_, 1);
    createUpTo(uint32_t(root_.nodes().size()));
    buf_ += "}\n";
    flush();
    // Flushed here so that a full disk shows in this call's result.
    return !failed_ && std::fflush(out_) == 0 && !std::ferror(out_);
}

void Writer::body(const Graph &g, int depth) {
    const Graph *parent = g.parent();
    const Str *empty = root_.strings().empty();

    // Graph attributes: what differs from the values inherited at creation.
    items_.clear();
    for (const Sym *s : sorted_[int(Kind::Graph)]) {
        const Str *v = Graph::get(g, *s);
        if (v != (parent ? Graph::get(*parent, *s) : empty))
            items_.push_back({s, v});
    }
    if (!items_.empty()) {
        indent(depth);
        buf_ += "graph";
        attrs(items_);
        buf_ += ";\n";
    }
    // Defaults for nodes and edges made in this body.
    for (Kind kind : {Kind::Node, Kind::Edge}) {
        items_.clear();
        for (const Sym *s : sorted_[int(kind)]) {
            const Str *d = g.defaultOf(*s);
            if (d != (parent ? parent->defaultOf(*s) : empty))
                items_.push_back({s, d});
        }
        if (!items_.empty()) {
            indent(depth);
            buf_ += kind == Kind::Node ? "node" : "edge";
            attrs(items_);
            buf_ += ";\n";
        }
    }
    // Members of a subgraph that none of its own subgraphs holds.
    if (parent) {
        for (const Node *n : g.nodes()) {
            if (directIn(g, n->subgraphs)) {
                indent(depth);
                appendId(buf_, n->name);
                buf_ += ";\n";
            }
        }
    }
    const auto &children = g.children();
    size_t nextChild = 0;
    const auto &edges = g.edges();
    for (size_t i = 0; i < edges.size(); ++i) {
        // The ends of an edge are anywhere in memory: start loading those
        // of a later edge, so the misses of several edges overlap.
        if (i + kPrefetchAhead < edges.size()) {
            const Edge &ahead = *edges[i + kPrefetchAhead];
            prefetch(*ahead.tail);
            prefetch(*ahead.head);
        }
        while (nextChild < children.size() && children[nextChild]->parentEdgesAtCreation() <= i)
            subgraph(*children[nextChild++], depth);
        if (directIn(g, edges[i]->subgraphs))
            edge(g, *edges[i], depth);
        flushIfFull();
    }
    while (nextChild < children.size())
        subgraph(*children[nextChild++], depth);
}

void Writer::subgraph(const Graph &g, int depth) {
    if (g.parent()->isRoot()) {
        uint32_t last = 0;
        for (const Node *n : g.nodes())
            last = std::max(last, n->seq + 1);
        createUpTo(last);
    }
    indent(depth);
    buf_ += "subgraph ";
    if (g.name()) {
        appendId(buf_, *g.name());
        buf_.push_back(' ');
    }
    buf_ += "{\n";
    body(g, depth + 1);
    indent(depth);
    buf_ += "}\n";
}

void Writer::edge(const Graph &g, const Edge &e, int depth) {
    if (g.isRoot()) {
        createForEdge(*e.tail);
        createForEdge(*e.head);
    }
    indent(depth);
    endpoint(*e.tail, tailport_, e);
    buf_ += root_.directed() ? " -> " : " -- ";
    endpoint(*e.head, headport_, e);
    items_.clear();
    for (const Sym *s : sorted_[int(Kind::Edge)]) {
        const Str *v = Graph::get(e, *s);
        bool inline_port = (s == tailport_ || s == headport_) && !v->text.empty();
        if (!inline_port && v != g.defaultOf(*s))
            items_.push_back({s, v});
    }
    if (!items_.empty())
        attrs(items_);
    buf_ += ";\n";
}

// node[:port[:compass]]; a port with more than one colon is written whole.
void Writer::endpoint(const Node &n, const Sym *port, const Edge &e) {
    appendId(buf_, n.name);
    if (!port)
        return;
    const std::string &p = Graph::get(e, *port)->text;
    if (p.empty())
        return;
    buf_.push_back(':');
    size_t colon = p.find(':');
    if (colon != std::string::npos && p.find(':', colon + 1) == std::string::npos) {
        appendId(buf_, Str{p.substr(0, colon)});
        buf_.push_back(':');
        appendId(buf_, Str{p.substr(colon + 1)});
    } else {
        appendId(buf_, Str{p});
    }
}

std::vector<Item> &Writer::nodeItems(const Node &n) {
    items_.clear();
    for (const Sym *s : sorted_[int(Kind::Node)]) {
        const Str *v = Graph::get(n, *s);
        if (v != s->rootDefault)
            items_.push_back({s, v});
    }
    return items_;
}

void Writer::nodeStmt(const Node &n) {
    buf_.push_back('\t');
    appendId(buf_, n.name);
    if (!nodeItems(n).empty())
        attrs(items_);
    buf_ += ";\n";
    created_[n.seq] = true;
}

// Writes, at root level, every node before `seq` not created yet.
void Writer::createUpTo(uint32_t seq) {
    const auto &nodes = root_.nodes();
    for (; nextUncreated_ < seq; ++nextUncreated_) {
        if (!created_[nextUncreated_])
            nodeStmt(*nodes[nextUncreated_]);
        flushIfFull();
    }
}

// Makes sure an edge statement about to be written creates `n` in order.
void Writer::createForEdge(const Node &n) {
    if (created_[n.seq])
        return;
    createUpTo(n.seq);
    if (!nodeItems(n).empty())
        nodeStmt(n);  // its attributes need a statement of their own
    created_[n.seq] = true;
}

void Writer::attrs(const std::vector<Item> &items) {
    buf_ += " [";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            buf_ += ", ";
        appendId(buf_, *items[i].sym->name);
        buf_.push_back('=');
        appendId(buf_, *items[i].value);
    }
    buf_.push_back(']');
}

}  // namespace

void appendId(std::string &out, const Str &s) {
    if (s.html) {
        out.push_back('<');
        out += s.text;
        out.push_back('>');
    } else if (isBareId(s.text)) {
        out += s.text;
    } else {
        appendQuoted(out, s.text);
    }
}

bool writeGraph(const Graph &root, FILE *out) {
    Writer w(root, out);
    return w.write();
}

}  // namespace nodix
