// unflatten: adds layout hints to graphs so that a drawing step spreads
// wide, flat graphs over more ranks.
//
//  -l L  leaf edges of a node get minlen 1, 2, ..., L, 1, 2, ... in turn
//  -f    with -l, edges into chain nodes are staggered too
//  -c L  isolated nodes are linked into chains of L invisible edges
#include "ingraphs.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

const char *program;
bool fanout = false;
int stagger = 0;     // -l
int chainLimit = 0;  // -c
FILE *output = stdout;
ingdisc disc = {ingraphs_open, nullptr, fclose, nullptr};

// Chain state of -c.  A pending node belongs to the graph being transformed:
// the state is cleared at the start of every graph, so a chain never joins
// nodes of two graphs.
Agnode_t *pendingChainNode = nullptr;
int chainEdges = 0;

const char usage[] =
    "Usage: %s [-f?] [-l l] [-c l] [-o outfile] <files>\n"
    "  -o <file> - put output in <file>\n"
    "  -f        - adjust immediate fanout chains\n"
    "  -l <len>  - stagger length of leaf edges between [1,l]\n"
    "  -c <len>  - put disconnected nodes in chains of length l\n"
    "  -?        - print usage\n";

[[noreturn]] void usageExit(int status) {
    fprintf(stderr, usage, program);
    exit(status);
}

// strtol in base 10, trailing text ignored; only a positive result counts.
// Values beyond int are clamped so that "%d" always fits its buffer.
void positiveOption(const char *arg, int &setting) {
    long v = strtol(arg, nullptr, 10);
    if (v > 0)
        setting = v > INT_MAX ? INT_MAX : int(v);
}

void readOptions(int argc, char **argv) {
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":fl:c:o:")) != -1) {
        switch (c) {
        case 'f': fanout = true; break;
        case 'l': positiveOption(optarg, stagger); break;
        case 'c': positiveOption(optarg, chainLimit); break;
        case 'o':
            if (output != stdout)
                fclose(output);
            output = fopen(optarg, "w");
            if (!output) {
                fprintf(stderr, "%s: could not open file %s for %s\n", program, optarg, "writing");
                exit(-1);
            }
            break;
        case ':':
            fprintf(stderr, "%s: missing argument for option -%c\n", program, optopt);
            usageExit(-1);
        case '?':
            if (optopt == '?')
                usageExit(0);
            fprintf(stderr, "%s: option -%c unrecognized\n", program, optopt);
            usageExit(-1);
        default: break;
        }
    }
    if (fanout && stagger <= 0)
        fprintf(stderr, "%s: Warning: -f requires -l flag\n", program);
}

// Degrees.  The library counts a self-loop once among the in-edges and
// once among the out-edges, so agdegree(g, n, 1, 1) is j + 2k for a node
// with j ends of edges to other nodes and k self-loops, while its degree
// (in-degree plus out-degree without loops) is j + k.  The tests below need
// no count of self-loops, which would cost a walk over every edge:
//
// * A node reached over an edge to another node has j >= 1, so its degree
//   is 1 exactly when j + 2k is 1.  A node reached over one of its own
//   self-loops has a degree above 1 here (only such nodes are walked), and
//   j + 2k >= 2 as well.  Either way: a leaf has agdegree(g, n, 1, 1) == 1.
// * A node examined in the main loop: j + 2k is 0 only for degree 0; 1 only
//   for degree 1; 2 for degree 2, except for a node whose only edge is a
//   self-loop (degree 1), whose one out-edge is then that loop; from 3 on
//   the degree is at least 2.
bool isLeaf(Agraph_t *g, Agnode_t *n) { return agdegree(g, n, 1, 1) == 1; }

// Degree of a node in the main loop, as far as the rules look at it: 0, 1,
// or 2 for "more than one".
int degreeClass(Agraph_t *g, Agnode_t *n) {
    int all = agdegree(g, n, 1, 1);
    if (all != 2)
        return all < 2 ? all : 2;
    Agedge_t *first = agfstout(g, n);
    return first && aghead(first) == n ? 1 : 2;
}

// A chain node has in-degree 1 and out-degree without loops 1.  `head` is
// reached over an out-edge of `n`.  When that edge joins two nodes, it is
// head's only in-edge (else head is no chain node), so head has no
// self-loop and its out-degree counts as it is.  When the edge is a
// self-loop of n, it is n's only in-edge and only self-loop, so n needs two
// out-edges.
bool isChainNode(Agraph_t *g, Agnode_t *n, Agnode_t *head) {
    if (agdegree(g, head, 1, 0) != 1)
        return false;
    return agdegree(g, head, 0, 1) == (head == n ? 2 : 1);
}

// (k mod l) + 1 in decimal, as "%d" writes it.
void setMinlen(Agedge_t *e, Agsym_t *minlen, long long step) {
    char text[12];
    char *p = text + sizeof text;
    *--p = '\0';
    for (unsigned v = unsigned(step % stagger) + 1; v; v /= 10)
        *--p = char('0' + v % 10);
    agxset(e, minlen, p);
}

void staggerLeafEdges(Agraph_t *g, Agnode_t *n, Agsym_t *minlen) {
    long long k = 0;
    for (Agedge_t *e = agfstin(g, n); e; e = agnxtin(g, e)) {
        if (!isLeaf(g, agtail(e)) || agxget(e, minlen)[0] != '\0')
            continue;
        setMinlen(e, minlen, k++);
    }
    // Out-edges: one that already has a minlen still uses up its step.
    k = 0;
    for (Agedge_t *e = agfstout(g, n); e; e = agnxtout(g, e)) {
        Agnode_t *head = aghead(e);
        if (!isLeaf(g, head) && !(fanout && isChainNode(g, n, head)))
            continue;
        if (agxget(e, minlen)[0] == '\0')
            setMinlen(e, minlen, k);
        ++k;
    }
}

void chainIsolatedNode(Agraph_t *g, Agnode_t *n, Agsym_t *style) {
    if (!pendingChainNode) {
        pendingChainNode = n;
        return;
    }
    Agedge_t *e = agedge(g, pendingChainNode, n, "", 1);
    if (e)
        agxset(e, style, "invis");
    if (++chainEdges < chainLimit) {
        pendingChainNode = n;
    } else {
        pendingChainNode = nullptr;
        chainEdges = 0;
    }
}

void transform(Agraph_t *g) {
    Agsym_t *minlen = agattr(g, AGEDGE, "minlen", "");
    Agsym_t *style = agattr(g, AGEDGE, "style", "");
    pendingChainNode = nullptr;
    chainEdges = 0;
    if (chainLimit <= 0 && stagger <= 0)
        return;  // no rule applies to any node
    for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n)) {
        int d = degreeClass(g, n);
        if (d == 0 && chainLimit > 0)
            chainIsolatedNode(g, n, style);
        else if (d > 1 && stagger > 0)
            staggerLeafEdges(g, n, minlen);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // An empty argument vector (possible with execve) leaves no name to use.
    program = argc > 0 && argv[0] ? argv[0] : "unflatten";
    disc.readf = ingraphs_read;
    readOptions(argc, argv);
    ingraphs *inputs = ingraphs_new(optind < argc ? argv + optind : nullptr, &disc);
    if (!inputs)
        return 1;
    bool writeFailed = false;
    while (Agraph_t *g = ingraphs_next(inputs)) {
        transform(g);
        if (agwrite(g, output) != 0)
            writeFailed = true;
        agclose(g);
    }
    ingraphs_free(inputs);
    // A lost write must not look like success.
    if (fflush(output) != 0 || ferror(output) || writeFailed) {
        fprintf(stderr, "%s: error writing output\n", program);
        return 1;
    }
    // A graph that did not parse is missing from the output: the library
    // has reported it; the status says so too.  Files that could not be
    // opened are skipped without changing the status.
    return agerrors() > 0 ? 1 : 0;
}
