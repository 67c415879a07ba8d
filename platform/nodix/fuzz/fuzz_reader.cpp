// Fuzz target for the DOT reader.  Every graph the reader accepts must be
// written, read back without error, and written again to the same text.
#include <nodix/graph.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
        agclose(g);
    }
    fclose(in);
    return 0;
}
