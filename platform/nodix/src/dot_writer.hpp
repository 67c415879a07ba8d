// The DOT writer.  Its output reads back to the same graph (node and edge
// order, subgraph membership, attribute values), and writing that graph
// again gives the same text.
#pragma once

#include "model.hpp"

#include <cstdio>

namespace nodix {

// Writes a root graph; returns false when the stream reports an error.
bool writeGraph(const Graph &root, FILE *out);

// Whether a big graph may be written by two threads (it may unless told
// otherwise); for tests, which compare the text with the one thread's.
void allowTwoWayWriting(bool allow);

}  // namespace nodix
