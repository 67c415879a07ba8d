// Library-wide diagnostic state: the display name of the current input,
// the line counter of the reader, and the error count behind agerrors().
#pragma once

#include <string>

namespace nodix::diag {

void setInput(const char *name);  // also restarts line counting at 1
int &line();
int errorCount();
// Prints "Error: <input>: <message>" on standard error and counts it.
void error(const std::string &message);

}  // namespace nodix::diag
