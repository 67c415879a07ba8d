// Declarations shared by the source files of libkorvan; not installed.
#pragma once

#include "korvan/korvan.h"

#include <cstdint>
#include <string>

// The translation buffer behind the opaque type of the frame.
struct kv_xlate_buffer {
	std::string text;
};

namespace korvan::detail {

// Fatal error of the host itself: prefixed like every other message.
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Flushes standard output, and the tool's own output behind a capture in
// progress, before a message goes to standard error.
void flush_stdout();

// The number of a protocol name (any case) from the protocol database, or
// -1.  Each answer is kept for the run: the C library reads the database
// file again on every look-up, and a rule file names the same protocols
// over and over.
int protocol_number(const char *name);

// The family of the rule being built; address types convert for it.
uint16_t rule_family();

// True when text (after an optional "0x"/"0X") is all hexadecimal digits.
bool whole_hex(const char *text, unsigned long max, unsigned long *value);

} // namespace korvan::detail
