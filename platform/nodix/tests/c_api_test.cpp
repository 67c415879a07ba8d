// The operations the graph tools call, as they rely on them.
#include "dot_io.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using testing_dot::readOne;
using testing_dot::write;

namespace {

Agnode_t *nodeAt(Agraph_t *g, int index) {
    Agnode_t *n = agfstnode(g);
    while (n && index--)
        n = agnxtnode(g, n);
    return n;
}

std::vector<std::string> outHeads(Agraph_t *g, Agnode_t *n, Agsym_t *label) {
    std::vector<std::string> heads;
    for (Agedge_t *e = agfstout(g, n); e; e = agnxtout(g, e))
        heads.push_back(agxget(aghead(e), label));
    return heads;
}

}  // namespace

TEST(CApi, WalksNodesAndEdgesInCreationOrder) {
    Agraph_t *g = readOne("digraph { a [l=A]; b [l=B]; c [l=C]; a -> c; a -> b; c -> a; a -> a; b -> a }");
    ASSERT_NE(g, nullptr);
    Agsym_t *l = agattr(g, AGNODE, "l", nullptr);
    ASSERT_NE(l, nullptr);
    Agnode_t *a = agfstnode(g);
    EXPECT_EQ(std::string(agxget(a, l)), "A");
    EXPECT_EQ(nodeAt(g, 3), nullptr);
    EXPECT_EQ(outHeads(g, a, l), (std::vector<std::string>{"C", "B", "A"}));
    std::vector<std::string> tails;
    for (Agedge_t *e = agfstin(g, a); e; e = agnxtin(g, e))
        tails.push_back(agxget(agtail(e), l));
    EXPECT_EQ(tails, (std::vector<std::string>{"C", "A", "B"}));
    // the loop counts once as an in-edge and once as an out-edge
    EXPECT_EQ(agdegree(g, a, 1, 0), 3);
    EXPECT_EQ(agdegree(g, a, 0, 1), 3);
    EXPECT_EQ(agdegree(g, a, 1, 1), 6);
    agclose(g);
}

TEST(CApi, AttributesDeclareGetAndSet) {
    Agraph_t *g = readOne("digraph { a -> b [minlen=3]; b -> c }");
    Agsym_t *minlen = agattr(g, AGEDGE, "minlen", "");
    Agsym_t *style = agattr(g, AGEDGE, "style", "");
    EXPECT_EQ(agattr(g, AGEDGE, "minlen", ""), minlen);
    Agedge_t *ab = agfstout(g, agfstnode(g));
    Agedge_t *bc = agfstout(g, aghead(ab));
    EXPECT_STREQ(agxget(ab, minlen), "3");
    EXPECT_STREQ(agxget(bc, minlen), "");
    EXPECT_STREQ(agxget(bc, style), "");
    std::string value = "invis";
    EXPECT_EQ(agxset(bc, style, value.c_str()), 0);
    value = "changed";  // the library keeps its own copy
    EXPECT_STREQ(agxget(bc, style), "invis");
    EXPECT_EQ(agxset(bc, agattr(g, AGNODE, "shape", ""), "box"), -1);  // wrong kind of object
    EXPECT_EQ(write(g), "digraph {\n\ta -> b [minlen=3];\n\tb -> c [style=invis];\n}\n");
    EXPECT_EQ(agattr(g, 7, "x", ""), nullptr);
    agclose(g);
}

TEST(CApi, AgedgeCreatesFindsAndRefusesOtherGraphs) {
    Agraph_t *g = readOne("digraph { a; b }");
    Agraph_t *s = readOne("strict graph { a -- b }");
    Agraph_t *other = readOne("digraph { x }");
    Agnode_t *a = agfstnode(g), *b = agnxtnode(g, a);
    Agedge_t *e1 = agedge(g, a, b, "", 1);
    Agedge_t *e2 = agedge(g, a, b, "", 1);
    ASSERT_NE(e1, nullptr);
    EXPECT_NE(e1, e2);  // not strict: a second edge
    EXPECT_EQ(agedge(g, b, a, "", 0), nullptr);
    EXPECT_EQ(agedge(g, a, b, "", 0), e1);
    Agnode_t *sa = agfstnode(s), *sb = agnxtnode(s, sa);
    EXPECT_EQ(agedge(s, sb, sa, "", 1), agfstout(s, sa));  // strict and undirected: found
    EXPECT_EQ(agedge(g, a, agfstnode(other), "", 1), nullptr);
    EXPECT_EQ(agdegree(g, a, 0, 1), 2);
    EXPECT_EQ(agclose(g), 0);
    agclose(s);
    agclose(other);
}

TEST(CApi, NullAndEmptyArgumentsAreHarmless) {
    EXPECT_EQ(agread(nullptr, nullptr), nullptr);
    EXPECT_EQ(agfstnode(nullptr), nullptr);
    EXPECT_EQ(agwrite(nullptr, stdout), -1);
    EXPECT_EQ(agclose(nullptr), -1);
    Agraph_t *g = readOne("graph { }");
    EXPECT_EQ(agfstnode(g), nullptr);
    EXPECT_STREQ(agxget(nullptr, nullptr), "");
    agclose(g);
}

// Objects made under the same defaults start out sharing their values;
// setting one must leave the others as they were.
TEST(CApi, SettingOneObjectLeavesItsPeersAlone) {
    Agraph_t *g = readOne("digraph { node [color=red]; a; b; a -> b; a -> b }");
    Agsym_t *color = agattr(g, AGNODE, "color", nullptr);
    Agsym_t *minlen = agattr(g, AGEDGE, "minlen", "");
    Agnode_t *a = agfstnode(g), *b = agnxtnode(g, a);
    EXPECT_EQ(agxset(a, color, "blue"), 0);
    EXPECT_STREQ(agxget(b, color), "red");
    Agedge_t *first = agfstout(g, a), *second = agnxtout(g, first);
    EXPECT_EQ(agxset(second, minlen, "2"), 0);
    EXPECT_STREQ(agxget(first, minlen), "");
    EXPECT_EQ(write(g), "digraph {\n\tnode [color=red];\n\ta [color=blue];\n\ta -> b;\n\ta -> b [minlen=2];\n}\n");
    agclose(g);
}

// Edges made after the lists were walked join them, in creation order.
TEST(CApi, EdgesMadeAfterAWalkAreWalkedToo) {
    Agraph_t *g = readOne("digraph { a [l=A]; b [l=B]; c [l=C]; a -> b }");
    Agsym_t *l = agattr(g, AGNODE, "l", nullptr);
    Agnode_t *a = agfstnode(g), *b = agnxtnode(g, a), *c = agnxtnode(g, b);
    EXPECT_EQ(outHeads(g, a, l), (std::vector<std::string>{"B"}));
    agedge(g, a, c, "", 1);
    agedge(g, c, b, "", 1);
    EXPECT_EQ(outHeads(g, a, l), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(agdegree(g, b, 1, 0), 2);
    EXPECT_EQ(agedge(g, c, b, "", 0), agfstout(g, c));
    agclose(g);
}

// Edges read with the same attributes may share their values until one of
// them is changed.
TEST(CApi, EdgesWithTheSameAttributesChangeAlone) {
    Agraph_t *g = readOne("digraph { a -> b [w=1, x=y]; c -> d [w=1, x=y]; e -> f [w=1, x=y] }");
    Agsym_t *w = agattr(g, AGEDGE, "w", nullptr);
    Agsym_t *minlen = agattr(g, AGEDGE, "minlen", "");
    ASSERT_NE(w, nullptr);
    Agnode_t *a = agfstnode(g), *c = agnxtnode(g, agnxtnode(g, a)), *e = agnxtnode(g, agnxtnode(g, c));
    Agedge_t *ab = agfstout(g, a), *cd = agfstout(g, c), *ef = agfstout(g, e);
    EXPECT_EQ(agxset(cd, w, "2"), 0);
    EXPECT_EQ(agxset(ef, minlen, "3"), 0);
    EXPECT_STREQ(agxget(ab, w), "1");
    EXPECT_STREQ(agxget(cd, w), "2");
    EXPECT_STREQ(agxget(ef, w), "1");
    EXPECT_STREQ(agxget(ab, minlen), "");
    EXPECT_STREQ(agxget(ef, minlen), "3");
    EXPECT_EQ(write(g), "digraph {\n\ta -> b [w=1, x=y];\n\tc -> d [w=2, x=y];\n\te -> f [minlen=3, w=1, x=y];\n}\n");
    agclose(g);
}

// Names short enough to be kept in the node record and longer ones, bare,
// quoted and HTML-like, found again whichever way they are written.
TEST(CApi, ShortAndLongNamesAreTheSameNodesHoweverWritten) {
    Agraph_t *g = readOne("digraph { a1 -> \"a1\"; abcdefg -> abcdefgh; \"abcdefgh\" -> <abcdefg>; 1.5 -> \"1.5\" }");
    int nodes = 0;
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n))
        ++nodes;
    EXPECT_EQ(nodes, 4);
    EXPECT_EQ(write(g), "digraph {\n\ta1 -> a1;\n\tabcdefg -> abcdefgh;\n\tabcdefgh -> abcdefg;\n\t1.5 -> 1.5;\n}\n");
    agclose(g);
}

// Objects given the same change of the same values end up sharing the
// array that results; a later change of any of them, the first included,
// must still touch that object alone.
TEST(CApi, ObjectsGivenTheSameChangeStillChangeAlone) {
    Agraph_t *g = readOne("digraph { a -> b; a -> c; a -> d; a -> e }");
    Agsym_t *minlen = agattr(g, AGEDGE, "minlen", "");
    Agsym_t *style = agattr(g, AGEDGE, "style", "");
    std::vector<Agedge_t *> edges;
    for (Agedge_t *e = agfstout(g, agfstnode(g)); e; e = agnxtout(g, e))
        edges.push_back(e);
    ASSERT_EQ(edges.size(), 4u);
    // The first one changes again before another takes the same change:
    // the second must not get the first one's style.
    EXPECT_EQ(agxset(edges[0], minlen, "2"), 0);
    EXPECT_EQ(agxset(edges[0], style, "bold"), 0);
    EXPECT_EQ(agxset(edges[1], minlen, "2"), 0);
    EXPECT_EQ(agxset(edges[2], minlen, "2"), 0);
    EXPECT_EQ(agxset(edges[3], minlen, "2"), 0);
    // Now shared by edges 1 to 3: change each of them another way.
    EXPECT_EQ(agxset(edges[1], style, "dotted"), 0);
    EXPECT_EQ(agxset(edges[3], minlen, "1"), 0);
    // A value declared after the change reads its default on all of them.
    Agsym_t *color = agattr(g, AGEDGE, "color", "red");
    EXPECT_EQ(agxset(edges[2], color, "blue"), 0);
    EXPECT_STREQ(agxget(edges[1], color), "red");
    EXPECT_EQ(write(g), "digraph {\n\tedge [color=red];\n"
                        "\ta -> b [minlen=2, style=bold];\n"
                        "\ta -> c [minlen=2, style=dotted];\n"
                        "\ta -> d [color=blue, minlen=2];\n"
                        "\ta -> e [minlen=1];\n}\n");
    agclose(g);
}

// Texts that begin alike, set from a reused buffer and from one just big
// enough (ASan faults a read past its end): each edge keeps its own text,
// and equal texts are the graph's one string for them.
TEST(CApi, ValuesSetFromReusedBuffersKeepTheirOwnText) {
    Agraph_t *g = readOne("digraph { a -> b; a -> c; x -> y [style=dotted] }");
    Agsym_t *style = agattr(g, AGEDGE, "style", "");
    Agedge_t *ab = agfstout(g, agfstnode(g)), *ac = agnxtout(g, ab);
    char buffer[8];
    for (const char *text : {"dotted", "dot", "do", "d", "", "dotted", "do"}) {
        std::unique_ptr<char[]> exact(new char[std::strlen(text) + 1]);
        EXPECT_EQ(agxset(ab, style, std::strcpy(exact.get(), text)), 0);
        EXPECT_EQ(agxset(ac, style, std::strcpy(buffer, text)), 0);
        EXPECT_STREQ(agxget(ab, style), text);
        EXPECT_STREQ(agxget(ac, style), text);
    }
    EXPECT_EQ(agxset(ab, style, "dotted"), 0);
    EXPECT_EQ(agxget(ab, style), agxget(agfstout(g, nodeAt(g, 3)), style));  // read, not set
    agclose(g);
}

// The ends a walk hands out, asked for their degrees right away (by the
// walking graph or another one), and after the walk has moved on.
TEST(CApi, DegreesOfTheEndsOfWalkedEdges) {
    Agraph_t *g = readOne("digraph { a -> b; a -> c; c -> b; c -> d; b -> a; d -> d; a -> a }");
    Agraph_t *other = readOne("digraph { x -> y }");
    Agnode_t *a = agfstnode(g);
    std::vector<int> degrees;
    for (Agedge_t *e = agfstout(g, a); e; e = agnxtout(g, e)) {
        Agnode_t *head = aghead(e);
        degrees.push_back(agdegree(g, head, 1, 0));
        degrees.push_back(agdegree(g, head, 0, 1));
        degrees.push_back(agdegree(other, head, 1, 1));  // not a node of `other`
        for (Agedge_t *f = agfstin(g, head); f; f = agnxtin(g, f))
            degrees.push_back(agdegree(g, agtail(f), 1, 1));
        degrees.push_back(agdegree(g, head, 1, 1));
    }
    Agnode_t *d = aghead(agnxtout(g, agfstout(g, agnxtnode(g, agnxtnode(g, a)))));
    degrees.push_back(agdegree(g, d, 1, 1));  // a self-loop counts twice
    EXPECT_EQ(degrees, (std::vector<int>{2, 1, 0, 5, 3, 3, 1, 2, 0, 5, 3, 2, 3, 0, 3, 5, 5, 3}));
    agclose(other);
    agclose(g);
}

// Graphs big enough for many record chunks and for tables that are mapped,
// freed and taken again by the next graph: every record is found from its
// handle, and degrees and walks agree with the text, graph after graph.
TEST(CApi, BigGraphsOneAfterAnother) {
    constexpr int kNodes = 150000;  // n -> n * 7919 mod kNodes: every node has one in-edge
    std::string text = "digraph {\n";
    for (int i = 0; i < kNodes; ++i)
        text += "\tn" + std::to_string(i) + " -> n" + std::to_string(i * 7919 % kNodes) + ";\n";
    text += "}\n";
    for (int round = 0; round < 3; ++round) {
        Agraph_t *g = readOne(text);
        ASSERT_NE(g, nullptr);
        int nodes = 0, bad = 0;
        for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n), ++nodes) {
            Agedge_t *in = agfstin(g, n);
            bad += agdegree(g, n, 1, 0) != 1 || agdegree(g, n, 0, 1) != 1 || !in || agnxtin(g, in) ||
                   aghead(in) != n || agtail(agfstout(g, agtail(in))) != agtail(in) ||
                   aghead(agfstout(g, agtail(in))) != n;
        }
        EXPECT_EQ(nodes, kNodes);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(write(g), text);
        agclose(g);
    }
}

// A graph big enough for its edge lists to be built two directions at once:
// every node's out- and in-edges come in creation order, with the right
// other ends, and the degrees agree, for nodes with none, one, many (more
// than the per-node summary holds) and self-loops.
TEST(CApi, BigEdgeListsKeepCreationOrder) {
    constexpr int kNodes = 20011, kEdges = 90000;
    std::vector<std::pair<int, int>> edges;
    uint32_t x = 12345;
    for (int i = 0; i < kEdges; ++i) {
        x = x * 1103515245 + 12345;
        int tail = (x >> 8) % (kNodes - 11);  // the last few nodes get no edges
        int head = i % 97 == 0 ? tail : i % 5 == 0 ? 7 : int((x >> 4) % (kNodes - 11));
        edges.emplace_back(tail, head);
    }
    std::string text = "digraph {\n";
    for (int n = 0; n < kNodes; ++n)
        text += "\tn" + std::to_string(n) + ";\n";
    for (auto [t, h] : edges)
        text += "\tn" + std::to_string(t) + " -> n" + std::to_string(h) + ";\n";
    text += "}\n";
    Agraph_t *g = readOne(text);
    ASSERT_NE(g, nullptr);
    std::vector<std::vector<int>> outOf(kNodes), inOf(kNodes);
    for (int i = 0; i < kEdges; ++i) {
        outOf[edges[i].first].push_back(edges[i].second);
        inOf[edges[i].second].push_back(edges[i].first);
    }
    // Nodes are declared in order, so node n is the n-th.
    std::vector<Agnode_t *> nodes;
    std::unordered_map<Agnode_t *, int> numbers;
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n)) {
        numbers[n] = int(nodes.size());
        nodes.push_back(n);
    }
    ASSERT_EQ(nodes.size(), size_t(kNodes));
    auto number = [&](Agnode_t *n) { return numbers.at(n); };
    int bad = 0;
    for (int n = 0; n < kNodes; ++n) {
        std::vector<int> out, in;
        for (Agedge_t *e = agfstout(g, nodes[n]); e; e = agnxtout(g, e))
            out.push_back(number(aghead(e)));
        for (Agedge_t *e = agfstin(g, nodes[n]); e; e = agnxtin(g, e))
            in.push_back(number(agtail(e)));
        bad += out != outOf[n] || in != inOf[n] || agdegree(g, nodes[n], 0, 1) != int(outOf[n].size()) ||
               agdegree(g, nodes[n], 1, 0) != int(inOf[n].size());
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(inOf[7].size(), 15u);  // node 7 is busy
    agclose(g);
}

// Degrees past what the per-node summary holds, and walks handed a node of
// another graph, take the long way; they must agree with the short one.
TEST(CApi, BusyNodesAndForeignNodesTakeTheLongWay) {
    std::string text = "digraph {\n\thub;\n";
    for (int i = 0; i < 20; ++i)
        text += "\thub -> l" + std::to_string(i) + ";\n";
    for (int i = 0; i < 16; ++i)
        text += "\tm" + std::to_string(i) + " -> hub;\n";
    text += "\thub -> hub;\n}\n";
    Agraph_t *g = readOne(text);
    Agraph_t *other = readOne("digraph { x -> y }");
    ASSERT_NE(g, nullptr);
    ASSERT_NE(other, nullptr);
    Agnode_t *hub = agfstnode(g);
    EXPECT_EQ(agdegree(g, hub, 0, 1), 21);
    EXPECT_EQ(agdegree(g, hub, 1, 0), 17);
    EXPECT_EQ(agdegree(g, hub, 1, 1), 38);
    int out = 0, nodes = 0;
    for (Agedge_t *e = agfstout(g, hub); e; e = agnxtout(g, e))
        ++out;
    EXPECT_EQ(out, 21);
    Agnode_t *last = nullptr;
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n), ++nodes)
        last = n;
    EXPECT_EQ(nodes, 37);
    EXPECT_EQ(agnxtnode(g, last), nullptr);
    Agnode_t *x = agfstnode(other);
    EXPECT_EQ(agnxtnode(g, x), nullptr);  // not a node of g
    EXPECT_EQ(agnxtnode(other, hub), nullptr);
    EXPECT_EQ(agdegree(g, x, 1, 1), 0);
    EXPECT_EQ(agdegree(other, x, 1, 1), 1);
    EXPECT_EQ(agfstout(g, x), nullptr);
    Agnode_t *y = agnxtnode(other, x);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(agdegree(other, y, 1, 0), 1);
    EXPECT_EQ(agnxtnode(other, y), nullptr);
    agclose(g);
    agclose(other);
}
