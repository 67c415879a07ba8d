// ingraphs: hands out the graphs of the input files of a command line, one
// after another, reading each file to its end before opening the next.
#pragma once

#include <nodix/graph.h>
#include <stdio.h>

// How files are opened, read and closed.
struct ingdisc {
    FILE *(*openf)(const char *name);  // open for reading; null on failure
    Agraph_t *(*readf)(FILE *stream);  // next graph, or null at the end
    int (*closef)(FILE *stream);
    FILE *dflt;                        // standard input; null means stdin
};

struct ingraphs;

// Creates an iterator over `files` (a null-terminated list; null for
// standard input).  Returns null, after a message on standard error, when
// memory runs out or the discipline lacks an entry.
ingraphs *ingraphs_new(char **files, const ingdisc *disc);
// The next graph of the whole input, or null when every input is done.
Agraph_t *ingraphs_next(ingraphs *it);
// Number of named files that could not be opened.
int ingraphs_errors(const ingraphs *it);
void ingraphs_free(ingraphs *it);

// The discipline both tools use: fopen(name, "r"), agread(stream, NULL),
// fclose, standard input.
FILE *ingraphs_open(const char *name);
Agraph_t *ingraphs_read(FILE *stream);
