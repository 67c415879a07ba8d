/*
 * libnodix: graphs in the DOT language.
 *
 * Graphs are read from a stdio stream one at a time (agread), walked node
 * by node and edge by edge, annotated through attribute handles, and
 * written back as DOT (agwrite).  A graph read by agread is owned by the
 * caller until it is released with agclose; every node, edge, handle and
 * string obtained from it lives exactly as long as the graph.
 *
 * Parse errors are reported on standard error, prefixed with the display
 * name set by agsetfile, and counted; agerrors() returns that count.
 */
#ifndef NODIX_GRAPH_H
#define NODIX_GRAPH_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NODIX_API __attribute__((visibility("default")))
#else
#define NODIX_API
#endif

typedef struct Agraph_s Agraph_t;
typedef struct Agnode_s Agnode_t;
typedef struct Agedge_s Agedge_t;
typedef struct Agsym_s Agsym_t;
typedef struct Agdisc_s Agdisc_t; /* reading discipline; only the default (NULL) exists */

/* Object kinds, as passed to agattr. */
enum { AGRAPH = 0, AGNODE = 1, AGEDGE = 2 };

/* Reads the next graph of a stream; NULL at the end of the stream or after a
 * syntax error, which also ends the stream (later calls return NULL). */
NODIX_API Agraph_t *agread(FILE *stream, Agdisc_t *disc);
/* Writes a graph as DOT; returns 0, or -1 when the stream reports an error. */
NODIX_API int agwrite(Agraph_t *g, FILE *stream);
/* Sets the input name used in diagnostics and restarts line counting. */
NODIX_API void agsetfile(const char *name);
/* Releases a root graph and everything in it; returns 0, -1 for a subgraph. */
NODIX_API int agclose(Agraph_t *g);
/* Number of errors met so far. */
NODIX_API int agerrors(void);

/* Declares an attribute of the given kind (or changes its default in g) and
 * returns its handle.  With deflt NULL it only looks the attribute up. */
NODIX_API Agsym_t *agattr(Agraph_t *g, int kind, const char *name, const char *deflt);
/* Value of an attribute on a graph, node or edge; "" when never set. */
NODIX_API const char *agxget(void *obj, Agsym_t *sym);
/* Sets a value (the library keeps its own copy); returns 0, or -1 when the
 * handle is not of the object's kind or graph. */
NODIX_API int agxset(void *obj, Agsym_t *sym, const char *value);

NODIX_API Agnode_t *agfstnode(Agraph_t *g);
NODIX_API Agnode_t *agnxtnode(Agraph_t *g, Agnode_t *n);
NODIX_API Agedge_t *agfstout(Agraph_t *g, Agnode_t *n);
NODIX_API Agedge_t *agnxtout(Agraph_t *g, Agedge_t *e);
NODIX_API Agedge_t *agfstin(Agraph_t *g, Agnode_t *n);
NODIX_API Agedge_t *agnxtin(Agraph_t *g, Agedge_t *e);
NODIX_API Agnode_t *agtail(Agedge_t *e);
NODIX_API Agnode_t *aghead(Agedge_t *e);
/* Number of in-edges (in != 0) plus out-edges (out != 0) of n in g. */
NODIX_API int agdegree(Agraph_t *g, Agnode_t *n, int in, int out);
/* Finds the edge t->h (strict graphs) or, with create set, makes a new one.
 * The name is accepted for compatibility and not used.  Returns NULL when t
 * or h belongs to another graph. */
NODIX_API Agedge_t *agedge(Agraph_t *g, Agnode_t *t, Agnode_t *h, const char *name, int create);

#ifdef __cplusplus
}
#endif

#endif
