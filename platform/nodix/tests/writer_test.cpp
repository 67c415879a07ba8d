// The writer: output that reads back to the same graph, written the same.
#include "dot_io.hpp"

#include <gtest/gtest.h>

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
