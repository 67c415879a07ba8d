// nop: reads graphs and writes them back as the graph library renders
// them; with -p it only checks that they parse.
#include "ingraphs.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

const char usage[] =
    "Usage: nop [-p?] <files>\n"
    "  -p - check for valid DOT\n"
    "  -? - print usage\n"
    "If no files are specified, stdin is used";

ingdisc disc = {ingraphs_open, nullptr, fclose, nullptr};

}  // namespace

int main(int argc, char **argv) {
    bool checkOnly = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "p?")) != -1) {
        if (c == 'p') {
            checkOnly = true;
        } else if (optopt == '?' || optopt == 0) {
            puts(usage);
            return 0;
        } else {
            fprintf(stderr, "nop: option -%c unrecognized\n", optopt);
            puts(usage);
            return 1;
        }
    }

    disc.readf = ingraphs_read;
    ingraphs *inputs = ingraphs_new(optind < argc ? argv + optind : nullptr, &disc);
    if (!inputs)
        return 1;
    bool writeFailed = false;
    while (Agraph_t *g = ingraphs_next(inputs)) {
        if (!checkOnly && agwrite(g, stdout) != 0)
            writeFailed = true;
        agclose(g);
    }
    int status = ingraphs_errors(inputs) | agerrors();
    ingraphs_free(inputs);
    if (fflush(stdout) != 0 || ferror(stdout))
        writeFailed = true;
    if (writeFailed) {
        fprintf(stderr, "nop: error writing output\n");
        status |= 1;
    }
    // The operating system keeps only the low eight bits of the status; a
    // failure must not wrap around to 0.
    return status > 255 ? 255 : status;
}
