// Recursive-descent parser for the DOT language:
//
//   graph     : [strict] (graph | digraph) [ID] '{' stmt_list '}'
//   stmt_list : (stmt [';'])*
//   stmt      : ID '=' ID | (graph | node | edge) attr_list
//             | operand [edge_rhs] [attr_list] (a node or an edge statement)
//   operand   : ID [':' ID [':' ID]] | subgraph
//   subgraph  : [subgraph [ID]] '{' stmt_list '}'
//   edge_rhs  : (('->' | '--') operand)+
//   attr_list : ('[' (ID '=' ID [',' | ';'])* ']')+
//
// Quoted strings joined by '+' form one ID.  Objects are created as soon
// as they are read, so node order is the order of first mention.
#include "dot_reader.hpp"

#include "diagnostics.hpp"
#include "dot_lexer.hpp"

#include <algorithm>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nodix {

namespace {

// How the writer will write the text of a token, when its form tells.
uint8_t formOf(const Token &t) {
    return t.form == IdForm::Plain || t.form == IdForm::Numeral ? kFormBare : kFormUnknown;
}

struct Operand {
    uint32_t node = kNoSeq;  // a node with an optional port ...
    std::string port;
    Graph *subgraph = nullptr;  // ... or all the nodes of a subgraph
};

struct Attr {
    Attr(const Str *n, const Str *v) : name(n), value(v) {}  // (for emplace_back)
    const Str *name;
    const Str *value;
};
using AttrList = std::vector<Attr>;

class Parser {
public:
    explicit Parser(FILE *in) : lex_(in, diag::line()) {}

    std::unique_ptr<Graph> graph();
    void finish() { lex_.finish(); }

private:
    [[noreturn]] void fail(const Token &t) {
        if (t.kind == Tok::End)
            throw SyntaxError{t.line, {}, "unexpected end of input"};
        throw SyntaxError{t.line, std::string(t.text), {}};
    }
    void expect(Tok kind) {
        if (lex_.peek().kind != kind)
            fail(lex_.peek());
        lex_.drop();
    }
    bool accept(Tok kind) {
        if (lex_.peek().kind != kind)
            return false;
        lex_.drop();
        return true;
    }
    bool atEdgeOp() {
        Tok k = lex_.peek().kind;
        return k == Tok::Arrow || k == Tok::Dashes;
    }

    // An ID just read (quoted strings joined by '+').  Its text stays
    // valid until one more token has been scanned.
    struct Id {
        const Token *tok;  // null when joined
        bool html;
        uint64_t hash;     // hashText of the text
        uint8_t form;      // Str::form for the text, when known
    };
    Id id();
    std::string_view text(const Id &i) const { return i.tok ? i.tok->text : std::string_view(joined_); }
    const Str *internedId();

    void stmtList(Graph &g);
    void commit(Graph &g, const Statement &st);
    bool simpleStmt(Graph &g, Tok wanted);
    void stmt(Graph &g);
    Graph &subgraph(Graph &g);
    void nodePort(std::string &port);
    void edgeStmt(Graph &g, Operand &first);
    void connect(Graph &g, const Operand &from, const Operand &to, const AttrList &attrs);
    void attrList(AttrList &out);
    void apply(Graph &g, Obj &obj, Kind kind, const AttrList &attrs);
    void applyToNewEdge(Graph &g, EdgeRec &e, const AttrList &attrs);
    // Per-nesting-level scratch space, reused across statements.
    AttrList &attrScratch() {
        while (attrScratch_.size() <= size_t(depth_))
            attrScratch_.emplace_back();
        return attrScratch_[size_t(depth_)];
    }
    std::vector<Operand> &chainScratch() {
        while (chainScratch_.size() <= size_t(depth_))
            chainScratch_.emplace_back();
        return chainScratch_[size_t(depth_)];
    }

    Lexer lex_;
    std::unique_ptr<Graph> root_;
    std::string joined_;
    int depth_ = 0;
    Operand first_;
    // The last attribute list applied to an edge that held shared values:
    // the values it held, the list, and the values it got, now shared by
    // the edges given the same list over the same values.
    const Values *sharedFrom_ = nullptr;
    AttrList sharedAttrs_;
    Values *sharedResult_ = nullptr;
    static constexpr unsigned kBatch = 128, kNamesAhead = 16;
    Statement batch_[kBatch];
    AttrList statementAttrs_;  // those of the statement commit() makes
    // Deques: a level's scratch stays put while deeper levels are added.
    std::deque<AttrList> attrScratch_;
    std::deque<std::vector<Operand>> chainScratch_;
};

Parser::Id Parser::id() {
    const Token &t = lex_.peek();
    if (t.kind != Tok::Id)
        fail(t);
    Id info{&t, t.form == IdForm::Html, t.hash, formOf(t)};
    bool quoted = t.form == IdForm::Quoted;
    lex_.drop();
    if (!quoted)
        return info;
    bool joined = false;
    while (lex_.peek().kind == Tok::Plus) {
        if (!joined) {
            joined_.assign(t.text);  // before the next token is scanned
            joined = true;
        }
        lex_.drop();
        const Token &more = lex_.peek();
        if (more.kind != Tok::Id || more.form != IdForm::Quoted)
            fail(more);
        joined_ += more.text;
        lex_.drop();
    }
    if (joined) {
        info.tok = nullptr;
        info.hash = hashText(joined_);
        info.form = kFormUnknown;
    }
    return info;
}

const Str *Parser::internedId() {
    Id i = id();
    return root_->strings().intern(text(i), i.html, i.hash, i.form);
}

std::unique_ptr<Graph> Parser::graph() {
    const Token &first = lex_.peek();
    if (first.kind == Tok::End)
        return nullptr;
    bool strict = accept(Tok::KwStrict);
    bool directed;
    if (accept(Tok::KwDigraph))
        directed = true;
    else if (accept(Tok::KwGraph))
        directed = false;
    else
        fail(lex_.peek());
    std::string name;
    bool html = false;
    if (lex_.peek().kind == Tok::Id) {
        Id i = id();
        name.assign(text(i));
        html = i.html;
    }
    expect(Tok::LBrace);
    root_ = Graph::createRoot(name, directed, strict, html);
    lex_.setIndex(&root_->data().nodeByName);
    stmtList(*root_);
    // The closing brace is consumed without looking further: the stream may
    // hold another graph.
    if (lex_.peek().kind != Tok::RBrace)
        fail(lex_.peek());
    lex_.drop();
    return std::move(root_);
}

void Parser::stmtList(Graph &g) {
    bool directed = g.directed();
    Tok wanted = directed ? Tok::Arrow : Tok::Dashes;
    for (;;) {
        if (unsigned n = lex_.statements(directed, batch_, kBatch)) {
            const NameIndex &index = root_->data().nodeByName;
            // The names of the first statements, read first: their index
            // slots have had the longest to arrive.
            for (unsigned i = 0; i < kNamesAhead && i < n; ++i) {
                index.prefetchName(batch_[i].tail.hash);
                if (batch_[i].edge)
                    index.prefetchName(batch_[i].head.hash);
            }
            for (unsigned i = 0; i < n; ++i) {
                // The names a few statements on, whose index slots are in
                // by now.
                if (i + kNamesAhead < n) {
                    const Statement &ahead = batch_[i + kNamesAhead];
                    index.prefetchName(ahead.tail.hash);
                    if (ahead.edge)
                        index.prefetchName(ahead.head.hash);
                }
                commit(g, batch_[i]);
            }
            continue;
        }
        Tok k = lex_.peek().kind;
        if (k == Tok::RBrace)
            return;
        if (k == Tok::End)
            fail(lex_.peek());
        if (k != Tok::Id || !simpleStmt(g, wanted))
            stmt(g);
        accept(Tok::Semi);
    }
}

// A statement the lexer read whole: the same objects, made in the same
// order, as stmt() makes them.
void Parser::commit(Graph &g, const Statement &st) {
    uint32_t tail = g.node(st.tail.text, st.tail.hash, st.tail.html, st.tail.form);
    uint32_t head = st.edge ? g.node(st.head.text, st.head.hash, st.head.html, st.head.form) : kNoSeq;
    AttrList *attrs = nullptr;
    if (!st.attrs.empty()) {
        attrs = &statementAttrs_;
        attrs->clear();
        StringPool &strings = root_->strings();
        for (const WordAttr &a : st.attrs)
            attrs->emplace_back(strings.intern(a.name.text, false, a.name.hash, a.name.form),
                                strings.intern(a.value.text, a.value.html, a.value.hash, a.value.form));
    }
    if (!st.edge) {
        if (attrs)
            apply(g, g.nodeRec(tail), Kind::Node, *attrs);
        return;
    }
    uint32_t e = g.edge(tail, head);
    if (attrs)
        applyToNewEdge(g, g.edgeRec(e), *attrs);
}

// The statements most graphs are made of, "ID" and "ID -> ID" (the edge
// with or without attributes), read straight from the look-ahead: the same
// objects, made in the same order, as stmt() would make them.  Returns
// false, having read nothing, for anything else.
bool Parser::simpleStmt(Graph &g, Tok wanted) {
    const Token *t1 = lex_.at(1);
    if (!t1)
        return false;
    if (t1->kind == Tok::Semi || t1->kind == Tok::RBrace) {
        const Token &t0 = lex_.peek();
        g.node(t0.text, t0.hash, t0.form == IdForm::Html, formOf(t0));
        lex_.drop();
        return true;
    }
    if (t1->kind != wanted)
        return false;
    const Token *t3 = lex_.at(3);
    if (!t3)
        return false;
    Tok k3 = t3->kind;
    if (k3 != Tok::Semi && k3 != Tok::RBrace && k3 != Tok::LBracket && k3 != Tok::Id)
        return false;
    const Token &t0 = lex_.peek();
    const Token &t2 = *lex_.at(2);
    if (t2.kind != Tok::Id)
        return false;
    uint32_t tail = g.node(t0.text, t0.hash, t0.form == IdForm::Html, formOf(t0));
    uint32_t head = g.node(t2.text, t2.hash, t2.form == IdForm::Html, formOf(t2));
    lex_.drop(3);
    if (k3 != Tok::LBracket) {
        g.edge(tail, head);
        return true;
    }
    AttrList &attrs = attrScratch();
    attrList(attrs);
    applyToNewEdge(g, g.edgeRec(g.edge(tail, head)), attrs);
    return true;
}

void Parser::stmt(Graph &g) {
    const Token &t = lex_.peek();
    switch (t.kind) {
    case Tok::KwGraph:
    case Tok::KwNode:
    case Tok::KwEdge: {
        Kind kind = t.kind == Tok::KwGraph ? Kind::Graph : t.kind == Tok::KwNode ? Kind::Node : Kind::Edge;
        lex_.drop();
        if (lex_.peek().kind != Tok::LBracket)
            fail(lex_.peek());
        AttrList &attrs = attrScratch();
        attrList(attrs);
        const Str *empty = root_->strings().empty();
        for (const Attr &a : attrs) {
            Sym *sym = g.declare(kind, a.name, empty);
            if (kind == Kind::Graph)
                g.set(g, *sym, a.value);
            else
                g.setDefault(*sym, a.value);
        }
        return;
    }
    case Tok::KwSubgraph:
    case Tok::LBrace: {
        Graph *sub = &subgraph(g);  // may use first_ itself
        first_.node = kNoSeq;
        first_.port.clear();
        first_.subgraph = sub;
        if (atEdgeOp())
            edgeStmt(g, first_);
        return;
    }
    case Tok::Id: {
        Id name = id();
        if (accept(Tok::Equal)) {  // ID '=' ID sets an attribute of the graph
            const Str *attr = root_->strings().intern(text(name), false, name.hash, name.form);
            const Str *value = internedId();
            g.set(g, *g.declare(Kind::Graph, attr, root_->strings().empty()), value);
            return;
        }
        first_.subgraph = nullptr;
        first_.node = g.node(text(name), name.hash, name.html, name.form);
        first_.port.clear();
        nodePort(first_.port);
        if (atEdgeOp()) {
            edgeStmt(g, first_);
        } else if (lex_.peek().kind == Tok::LBracket) {
            AttrList &attrs = attrScratch();
            attrList(attrs);
            apply(g, g.nodeRec(first_.node), Kind::Node, attrs);
        }
        return;
    }
    default: fail(t);
    }
}

Graph &Parser::subgraph(Graph &g) {
    const Str *name = nullptr;
    if (accept(Tok::KwSubgraph) && lex_.peek().kind == Tok::Id)
        name = internedId();
    int line = lex_.peek().line;
    expect(Tok::LBrace);
    if (depth_ == kMaxNesting)
        throw SyntaxError{line, {}, "subgraphs nested too deeply"};
    ++depth_;
    Graph &sub = *g.subgraph(name);
    stmtList(sub);
    expect(Tok::RBrace);
    --depth_;
    return sub;
}

void Parser::nodePort(std::string &port) {
    if (!accept(Tok::Colon))
        return;
    port.assign(text(id()));
    if (accept(Tok::Colon)) {  // port:compass
        port += ':';
        port += text(id());
    }
}

void Parser::edgeStmt(Graph &g, Operand &first) {
    Tok wanted = g.directed() ? Tok::Arrow : Tok::Dashes;
    std::vector<Operand> &chain = chainScratch();
    chain.resize(1);
    std::swap(chain[0], first);
    size_t used = 1;
    while (atEdgeOp()) {
        if (lex_.peek().kind != wanted)
            fail(lex_.peek());
        lex_.drop();
        if (chain.size() == used)
            chain.emplace_back();
        Operand &op = chain[used];
        Tok k = lex_.peek().kind;
        if (k == Tok::KwSubgraph || k == Tok::LBrace) {
            op.node = kNoSeq;
            op.port.clear();
            op.subgraph = &subgraph(g);  // `chain` is this level's: deeper levels use their own
        } else {
            Id name = id();
            op.subgraph = nullptr;
            op.node = g.node(text(name), name.hash, name.html, name.form);
            op.port.clear();
            nodePort(op.port);
        }
        ++used;
    }
    AttrList &attrs = attrScratch();
    attrs.clear();
    if (lex_.peek().kind == Tok::LBracket)
        attrList(attrs);
    for (size_t i = 0; i + 1 < used; ++i)
        connect(g, chain[i], chain[i + 1], attrs);
    std::swap(chain[0], first);  // hand back the first operand's string space
}

void Parser::connect(Graph &g, const Operand &from, const Operand &to, const AttrList &attrs) {
    // A subgraph operand stands for its nodes; the subgraph is a child of g,
    // so creating edges in g never changes its node list.
    auto members = [](const Operand &op) {
        return op.subgraph ? std::span<const uint32_t>(op.subgraph->subgraphNodes())
                           : std::span<const uint32_t>(&op.node, 1);
    };
    StringPool &strings = root_->strings();
    const Str *empty = strings.empty();
    Sym *tailport = from.port.empty() ? nullptr : g.declare(Kind::Edge, "tailport", empty);
    Sym *headport = to.port.empty() ? nullptr : g.declare(Kind::Edge, "headport", empty);
    const Str *tailportValue = tailport ? strings.intern(from.port) : nullptr;
    const Str *headportValue = headport ? strings.intern(to.port) : nullptr;
    for (uint32_t t : members(from)) {
        for (uint32_t h : members(to)) {
            EdgeRec &e = g.edgeRec(g.edge(t, h));
            if (tailport)
                g.set(e, *tailport, tailportValue);
            if (headport)
                g.set(e, *headport, headportValue);
            apply(g, e, Kind::Edge, attrs);
        }
    }
}

void Parser::attrList(AttrList &out) {
    out.clear();
    StringPool &strings = root_->strings();
    while (accept(Tok::LBracket)) {
        for (;;) {
            // "ID = ID" straight from the look-ahead, when the value is not
            // joined to more strings by '+'.
            const Token *t0 = lex_.at(0), *t1 = lex_.at(1), *t2 = lex_.at(2);
            if (t0 && t0->kind == Tok::Id && t1 && t1->kind == Tok::Equal && t2 && t2->kind == Tok::Id) {
                const Token *t3 = t2->form == IdForm::Quoted ? lex_.at(3) : nullptr;
                if (t2->form != IdForm::Quoted || (t3 && t3->kind != Tok::Plus)) {
                    const Str *name = strings.intern(t0->text, false, t0->hash, formOf(*t0));
                    out.push_back({name, strings.intern(t2->text, t2->form == IdForm::Html, t2->hash, formOf(*t2))});
                    lex_.drop(3);
                    if (!accept(Tok::Comma))
                        accept(Tok::Semi);
                    continue;
                }
            }
            if (accept(Tok::RBracket))
                break;
            Id i = id();
            const Str *name = strings.intern(text(i), false, i.hash, i.form);
            expect(Tok::Equal);
            out.push_back({name, internedId()});
            if (!accept(Tok::Comma))
                accept(Tok::Semi);
        }
    }
}

void Parser::apply(Graph &g, Obj &obj, Kind kind, const AttrList &attrs) {
    const Str *empty = root_->strings().empty();
    for (const Attr &a : attrs)
        g.set(obj, *g.declare(kind, a.name, empty), a.value);
}

// Many edges get the same attribute list over the same (shared default)
// values: they can share the values that the first of them ended up with,
// as objects made under the same defaults share theirs.  Values shared are
// never changed in place (Graph::set() copies them first), and what such an
// edge reads back is what apply() would have given it: the attributes of
// the list are declared already, and those declared since read their
// backfill either way.
void Parser::applyToNewEdge(Graph &g, EdgeRec &e, const AttrList &attrs) {
    const Values *before = e.values();
    bool shared = before && !before->own;
    if (shared && before == sharedFrom_ && attrs.size() == sharedAttrs_.size() &&
        std::equal(attrs.begin(), attrs.end(), sharedAttrs_.begin(),
                   [](const Attr &a, const Attr &b) { return a.name == b.name && a.value == b.value; })) {
        e.setValues(sharedResult_);
        return;
    }
    apply(g, e, Kind::Edge, attrs);
    if (shared && !attrs.empty()) {
        sharedFrom_ = before;
        sharedAttrs_ = attrs;
        sharedResult_ = e.values();
        sharedResult_->own = 0;
    }
}

}  // namespace

std::unique_ptr<Graph> readGraph(FILE *in) {
    Parser parser(in);
    std::unique_ptr<Graph> g = parser.graph();
    parser.finish();
    if (g)
        g->doneReading();
    return g;
}

}  // namespace nodix
