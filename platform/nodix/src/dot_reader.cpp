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

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nodix {

namespace {

struct Operand {
    Node *node = nullptr;  // a node with an optional port ...
    std::string port;
    Graph *subgraph = nullptr;  // ... or all the nodes of a subgraph
};

using AttrList = std::vector<std::pair<const Str *, const Str *>>;

class Parser {
public:
    explicit Parser(FILE *in) : lex_(in, diag::line()) {}

    std::unique_ptr<Graph> graph();

private:
    [[noreturn]] void fail(const Token &t) {
        if (t.kind == Tok::End)
            throw SyntaxError{t.line, {}, "unexpected end of input"};
        throw SyntaxError{t.line, t.text, {}};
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

    // Reads an ID into `out` (joining quoted strings with '+').
    struct IdInfo {
        bool html;      // an HTML-like string
        uint64_t hash;  // hashText(out)
    };
    IdInfo id(std::string &out);
    const Str *internedId();

    void stmtList(Graph &g);
    void stmt(Graph &g);
    Graph &subgraph(Graph &g);
    void nodePort(std::string &port);
    void edgeStmt(Graph &g, Operand first);
    void connect(Graph &g, const Operand &from, const Operand &to, const AttrList &attrs);
    void attrList(AttrList &out);
    void apply(Graph &g, Object &obj, Kind kind, const AttrList &attrs);
    // Per-nesting-level scratch space, reused across statements.
    AttrList &attrScratch() { return attrScratch_[depth_]; }

    Lexer lex_;
    std::unique_ptr<Graph> root_;
    std::string idText_, valueText_;
    int depth_ = 0;
    AttrList attrScratch_[kMaxNesting + 1];
    std::vector<Operand> chainScratch_[kMaxNesting + 1];
};

Parser::IdInfo Parser::id(std::string &out) {
    const Token &t = lex_.peek();
    if (t.kind != Tok::Id)
        fail(t);
    out = t.text;
    bool quoted = t.form == IdForm::Quoted;
    IdInfo info{t.form == IdForm::Html, t.hash};
    lex_.drop();
    bool joined = false;
    while (quoted && lex_.peek().kind == Tok::Plus) {
        lex_.drop();
        const Token &more = lex_.peek();
        if (more.kind != Tok::Id || more.form != IdForm::Quoted)
            fail(more);
        out += more.text;
        lex_.drop();
        joined = true;
    }
    if (joined)
        info.hash = hashText(out);
    return info;
}

const Str *Parser::internedId() {
    bool html = id(valueText_).html;
    return root_->strings().intern(valueText_, html);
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
    if (lex_.peek().kind == Tok::Id)
        html = id(name).html;
    expect(Tok::LBrace);
    root_ = Graph::createRoot(name, directed, strict, html);
    lex_.setIdHook([](const void *root, uint64_t hash) { static_cast<const Graph *>(root)->prefetchNode(hash); },
                   root_.get());
    stmtList(*root_);
    // The closing brace is consumed without looking further: the stream may
    // hold another graph.
    if (lex_.peek().kind != Tok::RBrace)
        fail(lex_.peek());
    lex_.drop();
    return std::move(root_);
}

void Parser::stmtList(Graph &g) {
    for (;;) {
        Tok k = lex_.peek().kind;
        if (k == Tok::RBrace)
            return;
        if (k == Tok::End)
            fail(lex_.peek());
        stmt(g);
        accept(Tok::Semi);
    }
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
        for (const auto &[name, value] : attrs) {
            Sym *sym = g.declare(kind, name->text, empty);
            if (kind == Kind::Graph)
                g.set(g, *sym, value);
            else
                g.setDefault(*sym, value);
        }
        return;
    }
    case Tok::KwSubgraph:
    case Tok::LBrace: {
        Operand op;
        op.subgraph = &subgraph(g);
        if (atEdgeOp())
            edgeStmt(g, std::move(op));
        return;
    }
    case Tok::Id: {
        IdInfo name = id(idText_);
        if (accept(Tok::Equal)) {  // ID '=' ID sets an attribute of the graph
            const Str *name = root_->strings().intern(idText_);
            const Str *value = internedId();
            g.set(g, *g.declare(Kind::Graph, name->text, root_->strings().empty()), value);
            return;
        }
        Operand op;
        op.node = g.node(idText_, name.hash, name.html);
        nodePort(op.port);
        if (atEdgeOp()) {
            edgeStmt(g, std::move(op));
        } else if (lex_.peek().kind == Tok::LBracket) {
            AttrList &attrs = attrScratch();
            attrList(attrs);
            apply(g, *op.node, Kind::Node, attrs);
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
    id(port);
    if (accept(Tok::Colon)) {  // port:compass
        std::string compass;
        id(compass);
        port += ':';
        port += compass;
    }
}

void Parser::edgeStmt(Graph &g, Operand first) {
    Tok wanted = g.directed() ? Tok::Arrow : Tok::Dashes;
    std::vector<Operand> &chain = chainScratch_[depth_];
    chain.clear();
    chain.push_back(std::move(first));
    while (atEdgeOp()) {
        if (lex_.peek().kind != wanted)
            fail(lex_.peek());
        lex_.drop();
        Operand op;
        Tok k = lex_.peek().kind;
        if (k == Tok::KwSubgraph || k == Tok::LBrace) {
            op.subgraph = &subgraph(g);
        } else {
            IdInfo name = id(idText_);
            op.node = g.node(idText_, name.hash, name.html);
            nodePort(op.port);
        }
        chain.push_back(std::move(op));
    }
    AttrList &attrs = attrScratch();
    attrs.clear();
    if (lex_.peek().kind == Tok::LBracket)
        attrList(attrs);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        connect(g, chain[i], chain[i + 1], attrs);
}

void Parser::connect(Graph &g, const Operand &from, const Operand &to, const AttrList &attrs) {
    // A subgraph operand stands for its nodes; the subgraph is a child of g,
    // so creating edges in g never changes its node list.
    auto members = [](const Operand &op) {
        return op.subgraph ? std::span<Node *const>(op.subgraph->nodes()) : std::span<Node *const>(&op.node, 1);
    };
    const Str *empty = root_->strings().empty();
    Sym *tailport = from.port.empty() ? nullptr : g.declare(Kind::Edge, "tailport", empty);
    Sym *headport = to.port.empty() ? nullptr : g.declare(Kind::Edge, "headport", empty);
    for (Node *t : members(from)) {
        for (Node *h : members(to)) {
            Edge *e = g.edge(t, h);
            if (tailport)
                g.set(*e, *tailport, root_->strings().intern(from.port));
            if (headport)
                g.set(*e, *headport, root_->strings().intern(to.port));
            apply(g, *e, Kind::Edge, attrs);
        }
    }
}

void Parser::attrList(AttrList &out) {
    out.clear();
    while (accept(Tok::LBracket)) {
        while (!accept(Tok::RBracket)) {
            id(idText_);
            const Str *name = root_->strings().intern(idText_);
            expect(Tok::Equal);
            out.emplace_back(name, internedId());
            if (!accept(Tok::Comma))
                accept(Tok::Semi);
        }
    }
}

void Parser::apply(Graph &g, Object &obj, Kind kind, const AttrList &attrs) {
    for (const auto &[name, value] : attrs)
        g.set(obj, *g.declare(kind, name->text, root_->strings().empty()), value);
}

}  // namespace

std::unique_ptr<Graph> readGraph(FILE *in) {
    Parser parser(in);
    return parser.graph();
}

}  // namespace nodix
