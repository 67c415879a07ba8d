// The reader, observed through what it builds: the graph that agwrite
// renders, and the diagnostics it prints.
#include "dot_io.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

using testing_dot::normalize;
using testing_dot::readAll;

namespace {

std::string errorOf(const std::string &text, const char *name = "<stdin>") {
    agsetfile(name);
    testing::internal::CaptureStderr();
    int before = agerrors();
    auto graphs = readAll(text);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(agerrors(), before + (err.empty() ? 0 : 1));
    for (Agraph_t *g : graphs)
        agclose(g);
    return err;
}

// A new temporary file holding `text`; its path.
std::string fileWith(const std::string &text) {
    char path[] = "/tmp/nodix_reader_testXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *out = fdopen(fd, "w");
    std::fputs(text.c_str(), out);
    std::fclose(out);
    return path;
}

// Reads the graphs of a file holding `big`, a small graph and `big` again,
// checking that the stream stands right after the first graph and at the
// end after the last; the texts of the two big ones as written.
std::pair<std::string, std::string> readBigSmallBig(const std::string &path, size_t bigSize) {
    FILE *in = std::fopen(path.c_str(), "r");
    Agraph_t *first = agread(in, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(std::ftell(in), long(bigSize));
    Agraph_t *small = agread(in, nullptr);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(small ? testing_dot::write(small) : "", "graph small {\n\tz;\n}\n");
    Agraph_t *again = agread(in, nullptr);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(agread(in, nullptr), nullptr);
    EXPECT_TRUE(std::feof(in));
    std::fclose(in);
    std::pair<std::string, std::string> texts;
    if (first)
        texts.first = testing_dot::write(first);
    if (again)
        texts.second = testing_dot::write(again);
    for (Agraph_t *g : {first, small, again})
        if (g)
            agclose(g);
    return texts;
}

}  // namespace

TEST(Reader, GraphKindsNamesAndSeveralGraphsPerStream) {
    auto graphs = readAll("graph { a }  digraph D { b }\nstrict digraph \"s t\" { c }\n/* trailing */ ");
    ASSERT_EQ(graphs.size(), 3u);
    EXPECT_EQ(testing_dot::write(graphs[0]), "graph {\n\ta;\n}\n");
    EXPECT_EQ(testing_dot::write(graphs[1]), "digraph D {\n\tb;\n}\n");
    EXPECT_EQ(testing_dot::write(graphs[2]), "strict digraph \"s t\" {\n\tc;\n}\n");
    for (Agraph_t *g : graphs)
        agclose(g);
    EXPECT_EQ(normalize("DiGraph { NODE [shape=box] A }"), "digraph {\n\tnode [shape=box];\n\tA;\n}\n");
}

TEST(Reader, EdgeChainsAndSubgraphOperands) {
    EXPECT_EQ(normalize("digraph { a -> b -> c [w=1] }"),
              "digraph {\n\ta -> b [w=1];\n\tb -> c [w=1];\n}\n");
    // each tail of the left operand to each head of the right one, in the enclosing graph
    EXPECT_EQ(normalize("digraph { {a b} -> {c} }"),
              "digraph {\n\ta;\n\tb;\n\tsubgraph {\n\t\ta;\n\t\tb;\n\t}\n\tc;\n\tsubgraph {\n\t\tc;\n\t}\n"
              "\ta -> c;\n\tb -> c;\n}\n");
    // a strict graph keeps one edge per pair and merges the attributes
    EXPECT_EQ(normalize("strict graph { a -- b [x=1]; b -- a [y=2]; a -- a }"),
              "strict graph {\n\ta -- b [x=1, y=2];\n\ta -- a;\n}\n");
    EXPECT_EQ(normalize("graph { a -- b; a -- b }"), "graph {\n\ta -- b;\n\ta -- b;\n}\n");
}

TEST(Reader, DefaultsApplyToObjectsMadeAfterThem) {
    EXPECT_EQ(normalize("digraph { a; node [c=red]; b; a -> b; edge [w=2]; b -> a; a [c=blue] }"),
              "digraph {\n\tnode [c=red];\n\tedge [w=2];\n\ta [c=blue];\n\ta -> b [w=\"\"];\n\tb -> a;\n}\n");
    // subgraph defaults stay in the subgraph; graph attributes are inherited
    EXPECT_EQ(normalize("graph { k=v; subgraph s { node [shape=box]; x } y }"),
              "graph {\n\tgraph [k=v];\n\tx [shape=box];\n\tsubgraph s {\n\t\tnode [shape=box];\n\t\tx;\n\t}\n\ty;\n}\n");
}

TEST(Reader, IdentifiersStringsAndPorts) {
    EXPECT_EQ(normalize("digraph { \"a\\\"b\" -> \"multi\" + \"part\" -> -.5 -> \"x\\\ny\" }"),
              "digraph {\n\t\"a\\\"b\" -> multipart;\n\tmultipart -> -.5;\n\t-.5 -> xy;\n}\n");
    EXPECT_EQ(normalize("digraph { a [label=<x <b>y</b> <br/>>] }"),
              "digraph {\n\ta [label=<x <b>y</b> <br/>>];\n}\n");
    EXPECT_EQ(normalize("digraph { a:p -> b:q:ne; c:n -> d }"),
              "digraph {\n\ta:p -> b:q:ne;\n\tc:n -> d;\n}\n");
    // a numeral glued to a name is two identifiers
    EXPECT_EQ(normalize("graph { 12ab }"), "graph {\n\t12;\n\tab;\n}\n");
}

// Names end at the first byte that is not a letter, digit, '_' or a byte
// from 0x80, wherever they lie against the reader's 16-byte steps: glued
// to a name, such a byte reads as it does after a blank, and any other
// byte belongs to the name (read as the same name quoted).
TEST(Reader, NamesEndAtTheFirstOtherByte) {
    auto readsAs = [](const std::string &text) {
        testing::internal::CaptureStderr();
        std::string out;
        for (Agraph_t *g : readAll(text)) {
            out += testing_dot::write(g);
            agclose(g);
        }
        return out + "|" + testing::internal::GetCapturedStderr();
    };
    int failures = 0;
    for (int b = 1; b < 256; ++b) {
        char c = char(b);
        bool nameByte = std::isalnum(b) || b == '_' || b >= 0x80;
        for (size_t pad : {0, 1, 7, 15})
            for (size_t len : {1, 6, 14, 15, 16, 17, 33}) {
                std::string name = "n" + std::string(len - 1, 'k');
                std::string head = "graph {" + std::string(pad, ' ');
                std::string glued = head + name + c + "k }";
                std::string expected = nameByte ? head + '"' + name + c + "k\" }" : head + name + ' ' + c + "k }";
                if (readsAs(glued) != readsAs(expected) && ++failures <= 5)
                    ADD_FAILURE() << "byte " << b << ", name of " << len << " after " << pad << " blanks";
            }
    }
    EXPECT_EQ(failures, 0);
}

TEST(Reader, CommentsAndPreprocessorLines) {
    EXPECT_EQ(normalize("# 1 \"file\"\n/* a\n comment */ digraph { // to the end\n#x\n a }"),
              "digraph {\n\ta;\n}\n");
}

TEST(Reader, SyntaxErrorsNameTheInputAndLine) {
    EXPECT_EQ(errorOf("digraph {\n a\n b -- c }"), "Error: <stdin>: syntax error in line 3 near '--'\n");
    EXPECT_EQ(errorOf("graph { a -> b }", "x.gv"), "Error: x.gv: syntax error in line 1 near '->'\n");
    EXPECT_EQ(errorOf("digraph { a [label=\"open\n\n"),
              "Error: <stdin>: syntax error in line 1: unterminated quoted string\n");
    EXPECT_EQ(errorOf("digraph { a -> "), "Error: <stdin>: syntax error in line 1: unexpected end of input\n");
    EXPECT_EQ(errorOf("digraph { a /* x"), "Error: <stdin>: syntax error in line 1: unterminated comment\n");
    EXPECT_EQ(errorOf("digraph { <a <b> }"), "Error: <stdin>: syntax error in line 1: unterminated HTML string\n");
    EXPECT_EQ(errorOf(std::string("digraph { a\0 }", 15)), "Error: <stdin>: syntax error in line 1 near '?'\n");
    EXPECT_EQ(errorOf("digraph " + std::string(300, '{')),
              "Error: <stdin>: syntax error in line 1: subgraphs nested too deeply\n");
    EXPECT_EQ(errorOf("digraph { a [b=c d] }"), "Error: <stdin>: syntax error in line 1 near ']'\n");
    EXPECT_EQ(errorOf("digraph {} digraph {}"), "");
}

TEST(Reader, ErrorEndsTheStream) {
    testing::internal::CaptureStderr();
    auto graphs = readAll("graph a {} graph b { ; ; = } graph c {}");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(graphs.size(), 1u);
    agclose(graphs[0]);
}

TEST(Reader, LineNumbersContinueAcrossGraphsOfAStream) {
    EXPECT_EQ(errorOf("graph {\n}\ngraph {\n\n a -- }"), "Error: <stdin>: syntax error in line 5 near '}'\n");
}

// The lexer scans ahead of the parser: an error met ahead must not replace
// the parser's own earlier one, and the next graph of the stream must be
// left for the next call.
TEST(Reader, ScanningAheadKeepsErrorsAndStreamPosition) {
    EXPECT_EQ(errorOf("digraph {\n a -> ;\n b c d e f g h i j k l m n o p q r s t u v w x y z \"open"),
              "Error: <stdin>: syntax error in line 2 near ';'\n");
    std::string text = "graph a { x -- y }graph b { z }";
    FILE *in = fmemopen(text.data(), text.size(), "r");
    Agraph_t *a = agread(in, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ftell(in), long(text.find("graph b")));
    Agraph_t *b = agread(in, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(testing_dot::write(b), "graph b {\n\tz;\n}\n");
    fclose(in);
    agclose(a);
    agclose(b);
}

// Enough nodes to grow the name index many times; names on both sides of
// the length kept inside the index, some differing only past that length.
TEST(Reader, ManyNodesWithShortAndLongNames) {
    std::string text = "digraph {\n";
    const int kNodes = 30000;
    auto name = [](int i) {
        switch (i % 3) {
        case 0: return "n" + std::to_string(i);
        case 1: return std::string(15 - std::to_string(i).size(), 'x') + std::to_string(i);
        default: return "a_rather_long_node_name_" + std::to_string(i);
        }
    };
    for (int i = 0; i < kNodes; ++i)
        text += "\t" + name(i) + " -> " + name((i * 7919) % kNodes) + ";\n";
    text += "}\n";
    Agraph_t *g = testing_dot::readOne(text);
    ASSERT_NE(g, nullptr);
    int nodes = 0, edges = 0;
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n)) {
        ++nodes;
        edges += agdegree(g, n, 0, 1);
    }
    EXPECT_EQ(nodes, kNodes);
    EXPECT_EQ(edges, kNodes);
    EXPECT_EQ(normalize(testing_dot::write(g)), testing_dot::write(g));
    agclose(g);
}

// A graph of several megabytes in a file is read a block ahead by a second
// thread: it reads as it does from memory, and the stream is left right
// after it even though the file was read beyond.
TEST(Reader, GraphsReadAheadFromAFile) {
    std::string big = "digraph big {\n";
    for (int i = 0; i < 300000; ++i) {
        big += "\tn" + std::to_string(i % 70001) + " -> n" + std::to_string((i * 7919L) % 90001) +
               (i % 5 ? ";\n" : " [w=" + std::to_string(i % 3) + "];\n");
        // Long values, which the ends of blocks cut now and then: the bytes
        // kept from one block for the next are then many.
        if (i % 37000 == 36999 || i == 150000)
            big += "\tv" + std::to_string(i) + " [label=\"" + std::string(i == 150000 ? 1500000 : 70000 + i, 'x') + "\"];\n";
    }
    big += "}";
    std::string path = fileWith(big + "graph small { z }\n" + big + "\n");

    Agraph_t *fromMemory = testing_dot::readOne(big);
    ASSERT_NE(fromMemory, nullptr);
    std::string expected = testing_dot::write(fromMemory);
    agclose(fromMemory);
    auto [first, again] = readBigSmallBig(path, big.size());
    EXPECT_TRUE(first == expected);
    EXPECT_TRUE(again == expected);
    std::remove(path.c_str());
}

// A big graph in a regular file is read in large blocks straight from the
// file: the stream is still left right after it, for the next graph, at
// the end of the file, and after a syntax error.
TEST(Reader, BigGraphsFromAFileLeaveTheStreamAfterThem) {
    std::string big = "digraph big {\n";
    for (int i = 0; i < 40000; ++i)
        big += "\tn" + std::to_string(i) + " -> n" + std::to_string((i * 7919) % 40000) + ";\n";
    big += "}";
    std::string path = fileWith(big + "graph small { z }\n" + big + "\n");
    auto [first, again] = readBigSmallBig(path, big.size());
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(again, first);

    // A syntax error far into a big graph: reported at its line, and the
    // rest of the stream is not read as graphs.
    FILE *out = std::fopen(path.c_str(), "w");
    std::fputs((big.substr(0, big.size() - 1) + "a -> ; }\ngraph after { x }\n").c_str(), out);
    std::fclose(out);
    FILE *in = std::fopen(path.c_str(), "r");
    agsetfile("big.gv");
    testing::internal::CaptureStderr();
    EXPECT_EQ(agread(in, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: big.gv: syntax error in line 40002 near ';'\n");
    EXPECT_EQ(agread(in, nullptr), nullptr);
    std::fclose(in);
    std::remove(path.c_str());
}
