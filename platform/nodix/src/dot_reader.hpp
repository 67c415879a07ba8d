// The DOT reader: one graph per call from a stdio stream.
#pragma once

#include "model.hpp"

#include <cstdio>
#include <memory>

namespace nodix {

// Reads the next graph of `in`.  Returns null at the end of the stream;
// throws SyntaxError (with the line counter left at the error) on bad input.
std::unique_ptr<Graph> readGraph(FILE *in);

// Deepest subgraph nesting the reader accepts.
inline constexpr int kMaxNesting = 256;

}  // namespace nodix
