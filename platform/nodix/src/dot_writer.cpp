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
//
// The text is formatted into a buffer of the writer's own, which goes to
// the stream in large blocks.  The edges of a big root without subgraphs
// are formatted by two threads, stretch by stretch (rootEdgesTwoWays()).
#include "dot_writer.hpp"

#include "dot_lexer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nodix {

namespace {

bool isIdStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// [-]?(.[0-9]+ | [0-9]+(.[0-9]*)?), as the reader scans numerals.
bool isNumeral(std::string_view s) {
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

bool isBareId(std::string_view s) {
    if (s.empty())
        return false;
    if (isIdStart(s[0])) {
        for (unsigned char c : s)
            if (!isIdStart(c) && !isDigit(c))
                return false;
        return keywordOf(s) == Tok::Id;
    }
    return isNumeral(s);
}

// Output text, formatted in a buffer of our own.
class Out {
public:
    // To a stream, or (null) to the text set by toText().
    explicit Out(FILE *f) : f_(f) {
        buf_ = static_cast<char *>(std::malloc(kSize + kSlack));
        if (!buf_)
            throw std::bad_alloc();
        p_ = buf_;
        end_ = buf_ + kSize;
    }
    ~Out() { std::free(buf_); }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    // Makes room for n more bytes (n <= kSize / 2), and kSlack beyond.
    char *room(size_t n) {
        if (size_t(end_ - p_) < n) [[unlikely]]
            flush();
        return p_;
    }
    void advance(char *to) { p_ = to; }
    void put(char c) {
        room(1);
        *p_++ = c;
    }
    template <size_t N>
    void put(const char (&literal)[N]) {
        char *p = room(N - 1);
        std::memcpy(p, literal, N - 1);
        p_ = p + N - 1;
    }
    void put(std::string_view s) {
        if (s.size() > size_t(end_ - p_)) [[unlikely]] {
            flush();
            if (s.size() > kSize / 2) {
                write(s.data(), s.size());
                return;
            }
        }
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    // A string of the graph: its bytes are followed by at least
    // kArenaSlack more of the arena, so a short one is copied in one go.
    void putStr(const Str &s) {
        if (s.len <= 16) [[likely]] {
            char *p = room(s.len);
            std::memcpy(p, s.data(), 16);
            p_ = p + s.len;
        } else {
            put(s.view());
        }
    }
    void tabs(int n) {
        char *p = room(size_t(n));
        if (n == 1) {
            *p = '\t';
        } else {
            std::memset(p, '\t', size_t(n));
        }
        p_ = p + n;
    }
    void flushIfFull() {
        if (size_t(p_ - buf_) >= kSize / 2)
            flush();
    }
    void flush() {
        write(buf_, size_t(p_ - buf_));
        p_ = buf_;
    }
    bool failed() const { return failed_; }
    // Text from now on is appended to `text` (without a stream).
    void toText(std::string *text) { text_ = text; }

    // Whether a string's form, once found, is noted in it.  Not while two
    // threads write a graph: the note is a byte of the string's header,
    // which the other thread may be reading (putStr() reads past a short
    // string, possibly into the header of the next).
    bool noteForms = true;
    // Meanwhile the forms found are kept here, by string (direct-mapped):
    // the few values that many edges share are looked at once.
    std::pair<const Str *, uint8_t> &formSeen(const Str &s) {
        return formsSeen_[(reinterpret_cast<uintptr_t>(&s) >> 3) % std::size(formsSeen_)];
    }

    static constexpr size_t kSize = size_t(256) << 10;
    static constexpr size_t kSlack = 16;

private:
    void write(const char *data, size_t n) {
        if (!f_)
            text_->append(data, n);
        else if (n && std::fwrite(data, 1, n, f_) != n)
            failed_ = true;
    }
    FILE *f_;
    std::string *text_ = nullptr;
    std::pair<const Str *, uint8_t> formsSeen_[64] = {};
    char *buf_, *p_, *end_;
    bool failed_ = false;
};

static_assert(kArenaSlack >= 15, "putStr reads up to 15 bytes past a string");

void putQuoted(Out &out, std::string_view s) {
    out.put('"');
    size_t backslashes = 0;
    size_t start = 0;  // the run not written yet
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            // An odd run of backslashes would swallow the escape; only values
            // set by a program (never read ones) can hold such a run.
            out.put(s.substr(start, i - start));
            if (backslashes % 2)
                out.put('\\');
            out.put("\\\"");
            start = i + 1;
            backslashes = 0;
            continue;
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    out.put(s.substr(start));
    if (backslashes % 2)
        out.put('\\');
    out.put('"');
}

void putId(Out &out, std::string_view s, bool html) {
    if (html) {
        out.put('<');
        out.put(s);
        out.put('>');
    } else if (isBareId(s)) {
        out.put(s);
    } else {
        putQuoted(out, s);
    }
}

// The same for a string of the graph, noting how it is written (unless
// the text is written by two threads: see Out::noteForms).
void putIdSlow(Out &out, const Str &s) {
    if (s.html) {
        putId(out, s.view(), true);
        return;
    }
    uint8_t form = s.form;
    if (form == kFormUnknown) {
        auto &seen = out.formSeen(s);
        if (seen.first == &s) {
            form = seen.second;
        } else {
            form = isBareId(s.view()) ? kFormBare : kFormQuoted;
            if (out.noteForms)
                s.form = form;
            else
                seen = {&s, form};
        }
    }
    if (form == kFormBare)
        out.putStr(s);
    else
        putQuoted(out, s.view());
}

inline void putId(Out &out, const Str &s) {
    if (s.form == kFormBare && !s.html) [[likely]]
        out.putStr(s);
    else
        putIdSlow(out, s);
}

// A node's name: kept in its record when short (and then bare).
inline void putName(Out &out, const NodeRec &n) {
    if (n.inlineName()) [[likely]] {
        char *p = out.room(8);
        uint64_t text = n.inlineText();
        std::memcpy(p, &text, 8);
        out.advance(p + n.inlineLength());
    } else {
        putId(out, *n.name());
    }
}

struct Item {
    const Sym *sym;
    const Str *value;
};

std::atomic<bool> twoWays{true};  // allowTwoWayWriting()

class Writer {
public:
    Writer(const Graph &root, FILE *out) : root_(root), out_(out), created_((size_t(root.nodeCount()) + 63) / 64) {
        for (int k = 0; k < kKinds; ++k) {
            for (const auto &s : root.syms(Kind(k)))
                sorted_[k].push_back(s.get());
            std::sort(sorted_[k].begin(), sorted_[k].end(),
                      [](const Sym *a, const Sym *b) { return a->name->view() < b->name->view(); });
        }
        tailport_ = root.findSym(Kind::Edge, "tailport");
        headport_ = root.findSym(Kind::Edge, "headport");
    }

    bool write();

private:
    // The edge attributes of a body with the defaults they are compared to.
    struct EdgeDefaults {
        std::vector<Item> byName;
        // Values arrays shared by objects (not their own) found to hold
        // only these defaults; objects using them write no attributes.
        const Values *clean = nullptr;
        bool nullClean = false;  // likewise for objects holding no values
        // The last shared values array found to hold more, and what of it
        // is written.
        const Values *itemsFor = nullptr;
        std::vector<Item> items;
    };

    void body(const Graph &g, int depth);
    void subgraph(const Graph &g, int depth);
    EdgeDefaults edgeDefaults(const Graph &g) const;
    // The edge statements of edges [from, to) of a body, with the
    // subgraphs placed among them from `nextChild` on.
    void edges(const Graph &g, uint32_t from, uint32_t to, int depth, EdgeDefaults &defaults, size_t &nextChild);
    void rootEdgesTwoWays(const Graph &g, int depth, EdgeDefaults &defaults);
    // What writing edges [from, to) of a root without subgraphs would do to
    // the nodes created, without writing anything.
    void skipEdges(const Graph &g, uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            const EdgeRec &e = root_.edgeRec(g.edgeAt(i));
            noteCreated(e.tail());
            noteCreated(e.head());
        }
    }
    // createForEdge() without the text: the nodes it would write lie
    // before the new nextUncreated_, where created() is never asked.
    void noteCreated(uint32_t seq) {
        if (seq >= nextUncreated_ && !created(seq)) {
            nextUncreated_ = seq;
            markCreated(seq);
        }
    }
    // An edge with its record and those of its ends.
    struct EdgeView {
        const EdgeRec *e;
        const NodeRec *tail, *head;
        uint32_t seq;
    };
    void edge(const Graph &g, const EdgeView &v, int depth, EdgeDefaults &defaults);
    void endpoint(const NodeRec &n, const Sym *port, const EdgeRec &e);
    void writePort(const Sym &port, const EdgeRec &e);
    void nodeStmt(uint32_t seq);
    void createUpTo(uint32_t seq);
    // Makes sure an edge statement about to be written creates node `seq`
    // in order.  Every node before nextUncreated_ is created.
    void createForEdge(uint32_t seq) {
        if (seq >= nextUncreated_ && !created(seq)) [[unlikely]]
            createNode(seq);
    }
    void createNode(uint32_t seq);
    void attrs(const std::vector<Item> &items);
    // The attributes of a node that differ from the defaults; the check
    // that answers for most nodes is inline.
    std::vector<Item> &nodeItems(const NodeRec &n) {
        const Values *v = n.values();
        if (v && !v->own && v == cleanNodeValues_) [[likely]] {
            items_.clear();
            return items_;
        }
        return nodeItemsSlow(n);
    }
    std::vector<Item> &nodeItemsSlow(const NodeRec &n);
    static bool directIn(const Graph &g, const Membership *memberOf) {
        for (; memberOf; memberOf = memberOf->next)
            if (memberOf->graph->parent() == &g)
                return false;
        return true;
    }

    static constexpr uint32_t kBlock = 32, kNamesAhead = 8;
    // The root's edges are written by two threads from this many on, in
    // stretches of kStretch.
    static constexpr uint32_t kStretch = 1 << 15, kTwoWaysFrom = 4 * kStretch;
    const Graph &root_;
    Out out_;
    std::vector<const Sym *> sorted_[kKinds];
    const Sym *tailport_, *headport_;
    // Root nodes already created by the text written so far, and the first
    // node in root order that may not be.
    std::vector<uint64_t> created_;  // a bit per node
    uint32_t nextUncreated_ = 0;
    bool created(uint32_t seq) const { return created_[seq >> 6] >> (seq & 63) & 1; }
    void markCreated(uint32_t seq) { created_[seq >> 6] |= uint64_t(1) << (seq & 63); }
    std::vector<Item> items_;
    // Node values arrays found to hold only the root defaults.
    const Values *cleanNodeValues_ = nullptr;
};

bool Writer::write() {
    if (root_.strict())
        out_.put("strict ");
    out_.put(root_.directed() ? "digraph" : "graph");
    if (root_.name()) {
        out_.put(' ');
        putId(out_, *root_.name());
    }
    out_.put(" {\n");
    body(root_, 1);
    createUpTo(root_.nodeCount());
    out_.put("}\n");
    out_.flush();
    return !out_.failed();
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
        out_.tabs(depth);
        out_.put("graph");
        attrs(items_);
        out_.put(";\n");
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
            out_.tabs(depth);
            out_.put(kind == Kind::Node ? "node" : "edge");
            attrs(items_);
            out_.put(";\n");
        }
    }
    // Members of a subgraph that none of its own subgraphs holds.
    if (parent) {
        for (uint32_t n : g.subgraphNodes()) {
            if (directIn(g, g.nodeMemberships(n))) {
                out_.tabs(depth);
                putName(out_, root_.nodeRec(n));
                out_.put(";\n");
            }
        }
    }
    EdgeDefaults defaults = edgeDefaults(g);
    const auto &children = g.children();
    size_t nextChild = 0;
    if (g.isRoot() && children.empty() && g.edgeCount() >= kTwoWaysFrom && twoWays.load(std::memory_order_relaxed)) {
        rootEdgesTwoWays(g, depth, defaults);
        out_.noteForms = true;  // the second thread has ended
    } else {
        edges(g, 0, g.edgeCount(), depth, defaults, nextChild);
    }
    while (nextChild < children.size())
        subgraph(*children[nextChild++], depth);
}

Writer::EdgeDefaults Writer::edgeDefaults(const Graph &g) const {
    EdgeDefaults defaults;
    for (const Sym *s : sorted_[int(Kind::Edge)])
        defaults.byName.push_back({s, g.defaultOf(*s)});
    return defaults;
}

void Writer::edges(const Graph &g, uint32_t from, uint32_t to, int depth, EdgeDefaults &defaults,
                   size_t &nextChild) {
    // Edges go in blocks: the records of a block and of its ends are looked
    // up (and start loading: they are anywhere in memory) while the block
    // before is written, so the misses of many edges overlap; names kept
    // as Strs, one step further, some edges ahead.
    const auto &children = g.children();
    EdgeView blocks[2][kBlock];
    auto gather = [&](uint32_t base, EdgeView *out) {
        uint32_t n = std::min(kBlock, to - base);
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t seq = g.edgeAt(base + j);
            const EdgeRec &e = root_.edgeRec(seq);
            const NodeRec &tail = root_.nodeRec(e.tail()), &head = root_.nodeRec(e.head());
            __builtin_prefetch(&tail);
            __builtin_prefetch(&head);
            out[j] = {&e, &tail, &head, seq};
        }
    };
    auto prefetchNames = [](const EdgeView &v) {
        if (!v.tail->inlineName())
            __builtin_prefetch(v.tail->name());
        if (!v.head->inlineName())
            __builtin_prefetch(v.head->name());
    };
    if (from < to)
        gather(from, blocks[0]);
    for (uint32_t base = from, b = 0; base < to; base += kBlock, ++b) {
        EdgeView *cur = blocks[b & 1], *next = blocks[(b + 1) & 1];
        uint32_t n = std::min(kBlock, to - base);
        uint32_t nextCount = base + kBlock < to ? std::min(kBlock, to - base - kBlock) : 0;
        if (nextCount)
            gather(base + kBlock, next);
        for (uint32_t j = 0; j < n; ++j) {
            if (j + kNamesAhead < n)
                prefetchNames(cur[j + kNamesAhead]);
            else if (j + kNamesAhead - n < nextCount)
                prefetchNames(next[j + kNamesAhead - n]);
            uint32_t i = base + j;
            while (nextChild < children.size() && children[nextChild]->parentEdgesAtCreation() <= i)
                subgraph(*children[nextChild++], depth);
            if (directIn(g, g.edgeMemberships(cur[j].seq)))
                edge(g, cur[j], depth, defaults);
            out_.flushIfFull();
        }
    }
}

// A big root without subgraphs: a second thread formats every other
// stretch of edges into a text of its own, which this one writes in its
// place, stepping over those edges with skipEdges() to know what the text
// before the next stretch has created.  The second thread does the same
// with this one's stretches, so each formats its own as the one writer
// would.  Should the second thread fail (memory), this one formats the
// rest itself.
void Writer::rootEdgesTwoWays(const Graph &g, int depth, EdgeDefaults &defaults) {
    uint32_t count = g.edgeCount();
    uint32_t stretches = (count + kStretch - 1) / kStretch;
    auto range = [&](uint32_t k) { return std::pair(k * kStretch, std::min(count, (k + 1) * kStretch)); };
    // The second thread's stretches (the odd ones) pass through two texts
    // in turn: one being written here, one being formatted there.
    struct Handoff {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text[2];
        uint32_t ready[2] = {0, 0};  // the stretch a text holds, or 0
        bool stop = false, failed = false;
    } handoff;
    auto slotOf = [](uint32_t k) { return (k >> 1) & 1; };
    size_t noChild = 0;

    Writer other(root_, nullptr);
    other.out_.noteForms = out_.noteForms = false;
    std::thread helper = helperThread([&] {
        try {
            EdgeDefaults otherDefaults = other.edgeDefaults(g);
            size_t none = 0;
            for (uint32_t k = 1; k < stretches; k += 2) {
                auto [skipFrom, skipTo] = range(k - 1);
                other.skipEdges(g, skipFrom, skipTo);
                std::string &text = handoff.text[slotOf(k)];
                {
                    std::unique_lock<std::mutex> lock(handoff.mutex);
                    handoff.changed.wait(lock, [&] { return handoff.stop || handoff.ready[slotOf(k)] == 0; });
                    if (handoff.stop)
                        return;
                }
                text.clear();
                other.out_.toText(&text);
                auto [from, to] = range(k);
                other.edges(g, from, to, depth, otherDefaults, none);
                other.out_.flush();
                {
                    std::lock_guard<std::mutex> lock(handoff.mutex);
                    handoff.ready[slotOf(k)] = k;
                }
                handoff.changed.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(handoff.mutex);
            handoff.failed = true;
            handoff.changed.notify_all();
        }
    });
    bool alone = !helper.joinable();
    // Ends the second thread however this one leaves.
    struct Join {
        std::thread &t;
        Handoff &h;
        ~Join() {
            if (!t.joinable())
                return;
            {
                std::lock_guard<std::mutex> lock(h.mutex);
                h.stop = true;
            }
            h.changed.notify_all();
            t.join();
        }
    } join{helper, handoff};

    for (uint32_t k = 0; k < stretches; ++k) {
        auto [from, to] = range(k);
        if (k % 2 == 0 || alone) {
            edges(g, from, to, depth, defaults, noChild);
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(handoff.mutex);
            handoff.changed.wait(lock, [&] { return handoff.ready[slotOf(k)] == k || handoff.failed; });
            if (handoff.ready[slotOf(k)] != k) {
                alone = true;  // the second thread failed: on alone
                lock.unlock();
                edges(g, from, to, depth, defaults, noChild);
                continue;
            }
        }
        out_.put(std::string_view(handoff.text[slotOf(k)]));
        {
            std::lock_guard<std::mutex> lock(handoff.mutex);
            handoff.ready[slotOf(k)] = 0;
        }
        handoff.changed.notify_all();
        skipEdges(g, from, to);
        out_.flushIfFull();
    }
}

void Writer::subgraph(const Graph &g, int depth) {
    if (g.parent()->isRoot()) {
        uint32_t last = 0;
        for (uint32_t n : g.subgraphNodes())
            last = std::max(last, n + 1);
        createUpTo(last);
    }
    out_.tabs(depth);
    out_.put("subgraph ");
    if (g.name()) {
        putId(out_, *g.name());
        out_.put(' ');
    }
    out_.put("{\n");
    body(g, depth + 1);
    out_.tabs(depth);
    out_.put("}\n");
}

// node[:port[:compass]].  The port, which few graphs have, is written out
// of line: the name alone then needs no registers saved.
inline void Writer::endpoint(const NodeRec &n, const Sym *port, const EdgeRec &e) {
    putName(out_, n);
    if (port) [[unlikely]]
        writePort(*port, e);
}

// A port with more than one colon is written whole.
__attribute__((noinline)) void Writer::writePort(const Sym &port, const EdgeRec &e) {
    std::string_view p = Graph::get(e, port)->view();
    if (p.empty())
        return;
    out_.put(':');
    size_t colon = p.find(':');
    if (colon != std::string_view::npos && p.find(':', colon + 1) == std::string_view::npos) {
        putId(out_, p.substr(0, colon), false);
        out_.put(':');
        putId(out_, p.substr(colon + 1), false);
    } else {
        putId(out_, p, false);
    }
}

void Writer::edge(const Graph &g, const EdgeView &view, int depth, EdgeDefaults &defaults) {
    const EdgeRec &e = *view.e;
    if (g.isRoot()) {
        createForEdge(e.tail());
        createForEdge(e.head());
    }
    const Values *v = e.values();
    bool shared = !v || !v->own;
    bool knownClean = shared && (v ? v == defaults.clean : defaults.nullClean);
    if (depth < 8 && view.tail->inlineName() && view.head->inlineName() && !tailport_ && !headport_) [[likely]] {
        // Most edge statements: the tabs, two short names (each copied as
        // a whole word), the operator and, with no attributes, the end, in
        // one reservation of the buffer.
        char *p = out_.room(8 + 8 + 4 + 8 + 2);
        std::memset(p, '\t', 8);
        p += depth;
        uint64_t text = view.tail->inlineText();
        std::memcpy(p, &text, 8);
        p += view.tail->inlineLength();
        std::memcpy(p, root_.directed() ? " -> " : " -- ", 4);
        p += 4;
        text = view.head->inlineText();
        std::memcpy(p, &text, 8);
        p += view.head->inlineLength();
        if (knownClean) {
            std::memcpy(p, ";\n", 2);
            out_.advance(p + 2);
            return;
        }
        out_.advance(p);
    } else {
        out_.tabs(depth);
        endpoint(*view.tail, tailport_, e);
        out_.put(root_.directed() ? " -> " : " -- ");
        endpoint(*view.head, headport_, e);
    }
    if (!knownClean) {
        if (shared && v && v == defaults.itemsFor) {
            attrs(defaults.items);  // values shared with the edge before
        } else {
            items_.clear();
            for (const Item &d : defaults.byName) {
                const Str *value = Graph::get(e, *d.sym);
                bool inlinePort = (d.sym == tailport_ || d.sym == headport_) && !value->empty();
                if (!inlinePort && value != d.value)
                    items_.push_back({d.sym, value});
            }
            if (!items_.empty()) {
                attrs(items_);
                if (shared && v) {
                    defaults.itemsFor = v;
                    defaults.items = items_;
                }
            } else if (shared) {
                if (v)
                    defaults.clean = v;
                else
                    defaults.nullClean = true;
            }
        }
    }
    out_.put(";\n");
}

std::vector<Item> &Writer::nodeItemsSlow(const NodeRec &n) {
    items_.clear();
    const Values *v = n.values();
    for (const Sym *s : sorted_[int(Kind::Node)]) {
        const Str *value = Graph::get(n, *s);
        if (value != s->rootDefault)
            items_.push_back({s, value});
    }
    if (items_.empty() && v && !v->own)
        cleanNodeValues_ = v;
    return items_;
}

void Writer::nodeStmt(uint32_t seq) {
    const NodeRec &n = root_.nodeRec(seq);
    out_.put('\t');
    putName(out_, n);
    if (!nodeItems(n).empty())
        attrs(items_);
    out_.put(";\n");
    markCreated(seq);
}

// Writes, at root level, every node before `seq` not created yet.
void Writer::createUpTo(uint32_t seq) {
    for (; nextUncreated_ < seq; ++nextUncreated_) {
        if (!created(nextUncreated_))
            nodeStmt(nextUncreated_);
        out_.flushIfFull();
    }
}

void Writer::createNode(uint32_t seq) {
    createUpTo(seq);
    if (!nodeItems(root_.nodeRec(seq)).empty())
        nodeStmt(seq);  // its attributes need a statement of their own
    markCreated(seq);
}

void Writer::attrs(const std::vector<Item> &items) {
    out_.put(" [");
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out_.put(", ");
        putId(out_, *items[i].sym->name);
        out_.put('=');
        putId(out_, *items[i].value);
    }
    out_.put(']');
}

}  // namespace

void allowTwoWayWriting(bool allow) { twoWays.store(allow, std::memory_order_relaxed); }

bool writeGraph(const Graph &root, FILE *out) {
    Writer w(root, out);
    if (!w.write())
        return false;
    // Flushed here so that a full disk shows in this call's result.
    return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace nodix
