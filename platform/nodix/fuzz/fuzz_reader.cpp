// Fuzz target for the DOT reader.  Every graph the reader accepts must be
// written, read back without error, and written again to the same text; its
// edges, walked from every node, must agree with its degrees and ends, also
// after edges are added; and setting a value on one edge must leave every
// other edge's values alone.
#include <nodix/graph.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string render(Agraph_t *g) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out || agwrite(g, out) != 0)
        abort();
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

void checkRoundTrip(const std::string &written) {
    FILE *in = fmemopen(const_cast<char *>(written.data()), written.size(), "r");
    if (!in)
        abort();
    int errorsBefore = agerrors();
    Agraph_t *again = agread(in, nullptr);
    if (!again || agerrors() != errorsBefore) {
        fprintf(stderr, "written graph does not read back:\n%s", written.c_str());
        abort();
    }
    if (agread(in, nullptr) != nullptr)
        abort();  // one graph written, one graph read
    fclose(in);
    if (render(again) != written) {
        fprintf(stderr, "second writing differs from:\n%s", written.c_str());
        abort();
    }
    agclose(again);
}

// Every node's out- and in-edges, walked, agree with its degrees and ends,
// and agedge finds them.
void checkWalks(Agraph_t *g) {
    long outs = 0, ins = 0;
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n)) {
        int out = 0, in = 0;
        for (Agedge_t *e = agfstout(g, n); e; e = agnxtout(g, e), ++out) {
            if (agtail(e) != n || !aghead(e) || !agedge(g, n, aghead(e), nullptr, 0))
                abort();
        }
        for (Agedge_t *e = agfstin(g, n); e; e = agnxtin(g, e), ++in) {
            if (aghead(e) != n || !agtail(e))
                abort();
        }
        if (out != agdegree(g, n, 0, 1) || in != agdegree(g, n, 1, 0) || out + in != agdegree(g, n, 1, 1))
            abort();
        outs += out;
        ins += in;
    }
    if (outs != ins)
        abort();
}

// Edges made after the walks join them; setting a value on one edge leaves
// every other edge's values as they were.
void checkChanges(Agraph_t *g) {
    Agnode_t *first = agfstnode(g);
    if (!first)
        return;
    Agnode_t *last = first;
    for (Agnode_t *n = agnxtnode(g, first); n; n = agnxtnode(g, n))
        last = n;
    int before = agdegree(g, first, 0, 1);
    Agedge_t *added = agedge(g, first, last, "", 1);
    if (!added)
        abort();
    // (a strict graph may hand back an edge it had already)
    int after = agdegree(g, first, 0, 1);
    if (after != before + 1 && after != before)
        abort();
    checkWalks(g);
    Agsym_t *sym = agattr(g, AGEDGE, "fuzzmark", "");
    std::vector<Agedge_t *> edges;
    std::vector<std::string> values;
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n))
        for (Agedge_t *e = agfstout(g, n); e; e = agnxtout(g, e)) {
            edges.push_back(e);
            values.push_back(agxget(e, sym));
        }
    if (edges.empty() || agxset(edges[0], sym, "set") != 0 || std::string(agxget(edges[0], sym)) != "set")
        abort();
    for (size_t i = 1; i < edges.size(); ++i)
        if (edges[i] != edges[0] && values[i] != agxget(edges[i], sym))
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;  // fmemopen needs a non-empty buffer
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!in)
        return 0;
    agsetfile("<fuzz>");
    while (Agraph_t *g = agread(in, nullptr)) {
        checkRoundTrip(render(g));
        checkWalks(g);
        checkChanges(g);
        agclose(g);
    }
    fclose(in);
    return 0;
}
