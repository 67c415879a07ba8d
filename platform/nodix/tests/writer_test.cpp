// The writer: output that reads back to the same graph, written the same.
#include "dot_io.hpp"

#include <gtest/gtest.h>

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
