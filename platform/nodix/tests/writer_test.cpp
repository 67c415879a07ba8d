// The writer: output that reads back to the same graph, written the same.
#include "dot_io.hpp"
#include "dot_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using testing_dot::normalize;

namespace {

void expectStable(const std::string &text) {
    std::string once = normalize(text);
    ASSERT_NE(once, "<error>") << text;
    EXPECT_EQ(normalize(once), once) << text;
}

}  // namespace

TEST(Writer, QuotesWhatMustBeQuoted) {
    EXPECT_EQ(normalize("graph { \"node\" -- \"Edge\" -- \"a b\" -- \"\" -- \"1.2.3\" -- \"-\" -- \"9x\" -- _ok9 -- 1. }"),
              "graph {\n\t\"node\" -- \"Edge\";\n\t\"Edge\" -- \"a b\";\n\t\"a b\" -- \"\";\n\t\"\" -- \"1.2.3\";\n"
              "\t\"1.2.3\" -- \"-\";\n\t\"-\" -- \"9x\";\n\t\"9x\" -- _ok9;\n\t_ok9 -- 1.;\n}\n");
    // backslash pairs and escaped quotes survive
    EXPECT_EQ(normalize("graph { a [l=\"x\\\\\" , m=\"\\\"q\\\" \\l\"] }"),
              "graph {\n\ta [l=\"x\\\\\", m=\"\\\"q\\\" \\l\"];\n}\n");
}

TEST(Writer, KeepsNodeAndEdgeOrderAcrossSubgraphs) {
    // root order: a, b, c, d; c and d were made inside the cluster
    std::string out = normalize("digraph { a -> b; subgraph cluster_x { c -> d } a; b -> a }");
    EXPECT_EQ(out, "digraph {\n\ta -> b;\n\tc;\n\td;\n\tsubgraph cluster_x {\n\t\tc;\n\t\td;\n\t\tc -> d;\n\t}\n"
                   "\tb -> a;\n}\n");
    // a node named late but made early is written first
    EXPECT_EQ(normalize("digraph { z; a -> z; b }"), "digraph {\n\tz;\n\ta -> z;\n\tb;\n}\n");
}

TEST(Writer, RoundTripsAreStable) {
    for (const char *text : {
             "digraph { a; node [c=red]; b; edge [w=1]; a -> b; edge [w=\"\"]; b -> a }",
             "strict digraph { subgraph s1 { a -> b } subgraph s2 { a -> b [x=1] } b -> a }",
             "graph { subgraph { subgraph { x -- y } y -- z } k = v; subgraph t { k = w; q } }",
             "digraph { a:\"p:q:r\" -> b:\"\":n; c:<h> -> d }",
             "digraph { node [shape=box]; subgraph s { node [shape=\"\"]; a } a [shape=circle]; b }",
             "graph { a -- b; subgraph s { c } a -- c; subgraph s { d -- a } }",
         })
        expectStable(text);
}

TEST(Writer, ReportsStreamErrors) {
    Agraph_t *g = testing_dot::readOne("digraph { a -> b }");
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(agwrite(g, full), -1);
    fclose(full);
    agclose(g);
}

TEST(Writer, EdgeStatementsOfEveryNameLengthAndDepth) {
    // Names of up to seven bytes and longer ones, with and without
    // attributes, from the root down to nine levels of subgraphs.
    std::string text = "digraph {", closing;
    std::vector<std::string> lines;
    for (int d = 1; d <= 9; ++d) {
        std::string tail(size_t(d), 't'), head = "h" + std::string(size_t(d), 'x'), w = std::to_string(d);
        text += " " + tail + " -> " + head + "; " + tail + " -> " + head + " [w=" + w + "];";
        lines.push_back(std::string(size_t(d), '\t') + tail + " -> " + head + ";\n");
        lines.push_back(std::string(size_t(d), '\t') + tail + " -> " + head + " [w=" + w + "];\n");
        text += " subgraph s" + w + " {";
        closing += " }";
    }
    text += closing + " }";
    std::string out = normalize(text);
    for (const std::string &line : lines)
        EXPECT_NE(out.find(line), std::string::npos) << line;
    expectStable(text);
    // Ports, quoted names and undirected edges.
    EXPECT_EQ(normalize("graph { a:p -- b; abcdefg -- abcdefgh:n; \"a b\" -- c }"),
              "graph {\n\ta:p -- b;\n\tabcdefg -- abcdefgh:n;\n\t\"a b\" -- c;\n}\n");
}

// A big graph without subgraphs is written by two threads, each formatting
// every other stretch of edges: the text must be the one thread's, byte for
// byte, with node statements falling in either thread's stretches (nodes
// with attributes, nodes mentioned out of order), names of every kind, and
// edges with attributes of their own, shared or none.
TEST(Writer, TwoThreadsWriteWhatOneWrites) {
    constexpr int kNodes = 250000, kEdges = 280000;  // new nodes all along
    auto name = [](int n) {
        switch (n % 6) {
        case 0: return "n" + std::to_string(n);
        case 1: return "a_rather_long_node_name_" + std::to_string(n);
        case 2: return "\"with space " + std::to_string(n) + "\"";
        case 3: return std::to_string(n) + ".5";
        case 4: return "<b>" + std::to_string(n) + "</b>";
        default: return "_" + std::to_string(n) + "x";
        }
    };
    std::string text = "digraph big {\n\tedge [color=black];\n";
    uint32_t x = 7;
    for (int i = 0; i < kEdges; ++i) {
        x = x * 1664525 + 1013904223;
        int tail = int((x >> 8) % kNodes), head = int((x >> 3) % kNodes);
        if (i % 50000 == 0)  // a node with attributes, first met here
            text += "\t" + name(kNodes + i) + " [shape=box, label=\"late " + std::to_string(i) + "\"];\n";
        text += "\t" + name(tail) + " -> " + name(head);
        if (i % 7 == 0)
            text += " [weight=2]";
        else if (i % 11 == 0)
            text += " [color=red, label=\"e" + std::to_string(i % 3) + "\"]";
        text += ";\n";
    }
    text += "\tlonely [color=green];\n}\n";
    Agraph_t *g = testing_dot::readOne(text);
    ASSERT_NE(g, nullptr);
    // Some edges given a value after reading, as unflatten gives them.
    Agsym_t *style = agattr(g, AGEDGE, "style", "");
    int k = 0;
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n), ++k)
        if (k % 997 == 0)
            agxset(agfstout(g, n) ? agfstout(g, n) : agfstin(g, n), style, "invis");
    nodix::allowTwoWayWriting(false);
    std::string one = testing_dot::write(g);
    nodix::allowTwoWayWriting(true);
    std::string two = testing_dot::write(g);
    EXPECT_EQ(one.size(), two.size());
    EXPECT_TRUE(one == two);
    EXPECT_EQ(testing_dot::normalize(two), two);
    // A stream that fails still fails.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_NE(agwrite(g, full), 0);
    fclose(full);
    agclose(g);
}
