// Reading and writing DOT through the C interface, from and to strings.
#pragma once

#include <nodix/graph.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_dot {

// Every graph of `text` (the stream ends at the first syntax error).
inline std::vector<Agraph_t *> readAll(const std::string &text) {
    std::vector<Agraph_t *> graphs;
    if (text.empty())
        return graphs;
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    while (Agraph_t *g = agread(in, nullptr))
        graphs.push_back(g);
    fclose(in);
    return graphs;
}

inline Agraph_t *readOne(const std::string &text) {
    auto graphs = readAll(text);
    for (size_t i = 1; i < graphs.size(); ++i)
        agclose(graphs[i]);
    return graphs.empty() ? nullptr : graphs[0];
}

inline std::string write(Agraph_t *g) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    agwrite(g, out);
    fclose(out);
    std::string text(buf, size);
    free(buf);
    return text;
}

// read, write, close.
inline std::string normalize(const std::string &text) {
    Agraph_t *g = readOne(text);
    if (!g)
        return "<error>";
    std::string out = write(g);
    agclose(g);
    return out;
}

}  // namespace testing_dot
