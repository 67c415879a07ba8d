// mark_group.hpp - what the mark group's plug-ins share: the value/mask
// payloads of the mark-style matches (mark and connmark) and the TOS symbol
// table of the TOS target and the tos match.  Everything has internal
// linkage, so each plug-in keeps its own copy and exports only its
// initialiser.
#pragma once

#include "kv_plugin.hpp"

#include <cstdio>

namespace {

// ---- Value/mask matches (mark, connmark) --------------------------------------

// Revision 0 keeps the 32-bit values zero-extended in 64-bit fields.
struct mark_match_payload_v0 {
	uint64_t mark;
	uint64_t mask;
	uint8_t invert;
	uint8_t padding[7];
};
static_assert(sizeof(mark_match_payload_v0) == 24);
static_assert(offsetof(mark_match_payload_v0, invert) == 16);

struct mark_match_payload_v1 {
	uint32_t mark;
	uint32_t mask;
	uint8_t invert;
	uint8_t padding[7];
};
static_assert(sizeof(mark_match_payload_v1) == 16);
static_assert(offsetof(mark_match_payload_v1, invert) == 8);

// The test both revisions make, as 32-bit values.
struct mark_test {
	uint32_t mark;
	uint32_t mask;
	bool invert;
};

template <typename Payload> mark_test read_mark_test(const kv_blob *blob)
{
	const Payload *p = kv::payload<Payload>(blob);
	return {static_cast<uint32_t>(p->mark), static_cast<uint32_t>(p->mask), p->invert != 0};
}

// Stores the option call's value and mask (and "!") into either payload.
template <typename Payload> void store_mark_test(const kv_option_call *call)
{
	Payload *p = static_cast<Payload *>(call->payload);
	p->mark = call->value.mark.value;
	p->mask = call->value.mark.mask;
	if (call->invert)
		p->invert = 1;
}

// "<what> 0x10", "<what> != 0x10", "<what> and 0xff == 0x10".
inline int xlate_mark_test(kv_xlate_buffer *xl, const char *what, const mark_test &t)
{
	kv_xlate_add(xl, "%s", what);
	if (t.mask == 0xffffffffu)
		kv_xlate_add(xl, " %s0x%x", kv::xlate_neq(t.invert), t.mark);
	else
		kv_xlate_add(xl, " and 0x%x %s 0x%x", t.mask, t.invert ? "!=" : "==", t.mark);
	return 1;
}

// ---- TOS symbols (TOS, tos) ------------------------------------------------------

struct tos_symbol {
	uint8_t value;
	const char *name;
};

// The host knows the same names when it reads an OPT_TOS_MASK argument.
constexpr tos_symbol tos_symbols[] = {
	{0x10, "Minimize-Delay"}, {0x08, "Maximize-Throughput"}, {0x04, "Maximize-Reliability"},
	{0x02, "Minimize-Cost"},  {0x00, "Normal-Service"},
};

// The mask a symbol sets in revision 1: the TOS field without its
// precedence part.
constexpr uint8_t TOS_FIELD_MASK = 0x3f;

// The first symbol of a value, or null.
inline const char *tos_symbol_name(uint8_t value)
{
	for (const tos_symbol &s : tos_symbols)
		if (s.value == value)
			return s.name;
	return nullptr;
}

// The help lines that list the symbols, indented by `indent` blanks.
inline void print_tos_symbols(int indent)
{
	for (const tos_symbol &s : tos_symbols)
		std::printf("%*s(0x%02x) %2u %s\n", indent, "", s.value, s.value, s.name);
}

} // namespace
