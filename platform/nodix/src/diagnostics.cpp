/*
 * Keeps diagnostic state in file-local variables and prints each error on standard error, prefixed
 * with the input's name once setInput has been given a non-null one.
 */
#include "diagnostics.hpp"

#include <cstdio>

namespace nodix::diag {

namespace {
std::string inputName;
bool haveInputName = false;
int currentLine = 1;
int errors = 0;
}  // namespace

void setInput(const char *name) {
    haveInputName = name != nullptr;
    inputName = name ? name : "";
    currentLine = 1;
}

// A reference, so callers advance the shared counter in place; setInput resets it to 1.
int &line() { return currentLine; }

int errorCount() { return errors; }

void error(const std::string &message) {
    ++errors;
    if (haveInputName)
        std::fprintf(stderr, "Error: %s: %s\n", inputName.c_str(), message.c_str());
    else
        std::fprintf(stderr, "Error: %s\n", message.c_str());
}

}  // namespace nodix::diag
