// The input iterator over a command line's files.
#include "ingraphs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Creates a file under /tmp holding `text` and removes it when the object goes out of scope.
// mkstemp rewrites the XXXXXX of `name` in place, so `path` is read from `name` only after the
// call.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text) {
        char name[] = "/tmp/ingraphs_testXXXXXX";
        int fd = mkstemp(name);
        path = name;
        FILE *f = fdopen(fd, "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    ~TempFile() { remove(path.c_str()); }
};

// A read-only stream over the bytes of `text`, without its terminating null. The const_cast only
// satisfies fmemopen's parameter type; mode "r" never writes to the string.
FILE *openMemory(const char *text) { return fmemopen(const_cast<char *>(text), strlen(text), "r"); }

// The discipline the tools use; `dflt` is the stream read for a "-" name or for a null file list.
ingdisc standardDisc(FILE *dflt = nullptr) { return {ingraphs_open, ingraphs_read, fclose, dflt}; }

// Node count of each graph handed out, until the end.
std::vector<int> drain(ingraphs *it) {
    // Counts nodes by walking agfstnode/agnxtnode. Each graph is closed before the next one is
    // asked for, so the test owns every graph it gets.
    std::vector<int> sizes;
    while (Agraph_t *g = ingraphs_next(it)) {
        int n = 0;
        for (Agnode_t *v = agfstnode(g); v; v = agnxtnode(g, v))
            ++n;
        sizes.push_back(n);
        agclose(g);
    }
    return sizes;
}

}  // namespace

// A name that cannot be opened sits between two good files. All three graphs still arrive in file
// order, followed by exactly one message and an error count of 1.
TEST(Ingraphs, ReadsEveryGraphOfEveryFileInOrder) {
    TempFile one("graph { a } graph { a b }"), two("graph { a b c }");
    std::string missing = one.path + ".missing";
    // The iterator needs the list to end with a null entry.
    char *files[] = {one.path.data(), missing.data(), two.path.data(), nullptr};
    ingdisc disc = standardDisc();
    testing::internal::CaptureStderr();
    ingraphs *it = ingraphs_new(files, &disc);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(drain(it), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open " + missing + "\n");
    EXPECT_EQ(ingraphs_errors(it), 1);
    // asking again after the end stays at the end
    EXPECT_EQ(ingraphs_next(it), nullptr);
    EXPECT_EQ(ingraphs_next(it), nullptr);
    ingraphs_free(it);
}

// The single digraph on the default stream gives {2}. Reading EOF afterwards shows that
// ingraphs_free left the stream open, so the caller still has to close it.
TEST(Ingraphs, DashNamesTheDefaultStreamWhichIsNeverClosed) {
    FILE *input = openMemory("digraph { x y }");
    char dash[] = "-", dash2[] = "-x";
    char *files[] = {dash, dash2, nullptr};
    ingdisc disc = standardDisc(input);
    ingraphs *it = ingraphs_new(files, &disc);
    EXPECT_EQ(drain(it), (std::vector<int>{2}));
    ingraphs_free(it);
    EXPECT_EQ(fgetc(input), EOF);  // still open: reading it is fine
    fclose(input);
}

// Parse errors name the file by its path and the default stream by "<stdin>". Neither input
// parses, so no graph comes out.
TEST(Ingraphs, DisplayNamesReachTheLibrary) {
    TempFile bad("graph { -> }");
    FILE *input = openMemory("graph { a -- }");
    char dash[] = "-";
    char *files[] = {bad.path.data(), dash, nullptr};
    ingdisc disc = standardDisc(input);
    testing::internal::CaptureStderr();
    ingraphs *it = ingraphs_new(files, &disc);
    EXPECT_TRUE(drain(it).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: " + bad.path + ": syntax error in line 1 near '->'\n"
              "Error: <stdin>: syntax error in line 1 near '}'\n");
    ingraphs_free(it);
    fclose(input);
}

// A null file list reads the default stream once, with both of its graphs, and later calls stay at
// the end.
TEST(Ingraphs, WithoutFilesReadsTheDefaultStreamOnce) {
    FILE *input = openMemory("graph { a } graph { b }");
    ingdisc disc = standardDisc(input);
    ingraphs *it = ingraphs_new(nullptr, &disc);
    EXPECT_EQ(drain(it), (std::vector<int>{1, 1}));
    EXPECT_EQ(ingraphs_next(it), nullptr);
    ingraphs_free(it);
    fclose(input);
}

// closef is null, so creation fails with the message and returns no iterator.
TEST(Ingraphs, RefusesAnIncompleteDiscipline) {
    ingdisc disc = {ingraphs_open, ingraphs_read, nullptr, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingraphs_new(nullptr, &disc), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ingraphs: NULL field in ingdisc argument\n");
}
