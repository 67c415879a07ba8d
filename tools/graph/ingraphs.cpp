#include "ingraphs.h"

#include <cstdlib>
#include <new>

struct ingraphs {
    char **files;      // null: standard input only
    int index;         // next name to try
    bool exhausted;    // the end of the input was reached
    FILE *current;     // stream being read, or null
    bool currentIsDefault;
    ingdisc *disc;     // our own copy
    int errors;        // names that failed to open
};

FILE *ingraphs_open(const char *name) { return fopen(name, "r"); }

Agraph_t *ingraphs_read(FILE *stream) { return agread(stream, nullptr); }

ingraphs *ingraphs_new(char **files, const ingdisc *disc) {
    ingraphs *it = new (std::nothrow) ingraphs{};
    ingdisc *copy = new (std::nothrow) ingdisc;
    if (!it || !copy) {
        fprintf(stderr, "ingraphs: out of memory\n");
        delete it;
        delete copy;
        return nullptr;
    }
    *copy = *disc;
    if (!copy->openf || !copy->readf || !copy->closef) {
        fprintf(stderr, "ingraphs: NULL field in ingdisc argument\n");
        delete it;
        delete copy;
        return nullptr;
    }
    if (!copy->dflt)
        copy->dflt = stdin;
    it->files = files;
    it->disc = copy;
    return it;
}

// Moves to the next input that can be opened and tells the library its
// display name; leaves `current` null at the end of the input.
static void next_file(ingraphs *it) {
    it->current = nullptr;
    it->currentIsDefault = false;
    if (it->exhausted)
        return;  // never step past the end of the list
    const char *display = "<stdin>";
    if (!it->files) {
        if (it->index++ == 0)
            it->current = it->disc->dflt;
        it->currentIsDefault = true;
    } else {
        for (;;) {
            const char *name = it->files[it->index];
            if (!name)
                break;
            ++it->index;
            if (name[0] == '-') {
                it->current = it->disc->dflt;
                it->currentIsDefault = true;
                break;
            }
            if ((it->current = it->disc->openf(name))) {
                display = name;
                break;
            }
            fprintf(stderr, "Can't open %s\n", name);
            ++it->errors;
        }
    }
    if (it->current)
        agsetfile(display);
    else
        it->exhausted = true;
}

Agraph_t *ingraphs_next(ingraphs *it) {
    if (!it->current) {
        next_file(it);
        if (!it->current)
            return nullptr;
    }
    for (;;) {
        if (Agraph_t *g = it->disc->readf(it->current))
            return g;
        // Standard input is never closed: a later "-" may name it again.
        if (!it->currentIsDefault)
            it->disc->closef(it->current);
        next_file(it);
        if (!it->current)
            return nullptr;
    }
}

int ingraphs_errors(const ingraphs *it) { return it->errors; }

void ingraphs_free(ingraphs *it) {
    if (!it)
        return;
    if (it->current && !it->currentIsDefault)
        it->disc->closef(it->current);
    delete it->disc;
    delete it;
}
