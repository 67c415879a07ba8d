// proto_match.hpp - helpers shared by the protocol header matches, on top of
// kv_plugin.hpp: number ranges in print, save and translate form, lists whose
// empty text is one (empty) element, and the ICMP/ICMPv6 type tables.
#pragma once

#include "kv_plugin.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kv_proto {

// ---- Number ranges ---------------------------------------------------------------

// A range test is listed unless it covers every value and is not inverted:
// an inverted full range matches nothing, and dropping it from save or
// translate text would turn the rule into one that matches everything.
constexpr bool range_listed(uint32_t lo, uint32_t hi, uint32_t full_hi, bool inverted)
{
	return inverted || lo != 0 || hi != full_hi;
}

// Print form of a range item after its label: "spi:!5", "spis:1:2".
inline void print_range_item(const char *label, uint32_t lo, uint32_t hi, bool inverted)
{
	if (lo == hi)
		std::printf("%s:%s%u", label, kv::print_bang(inverted), lo);
	else
		std::printf("%ss:%s%u:%u", label, kv::print_bang(inverted), lo, hi);
}

// ---- Lists ------------------------------------------------------------------------

// The comma-separated elements of a list argument.  An empty argument is one
// empty element, so that it is refused like any other bad element instead of
// being taken as an empty list that no save text could give back.
inline std::vector<std::string> list_elements(const char *text)
{
	std::vector<std::string> words = kv::split_list(text);
	if (words.empty())
		words.emplace_back();
	return words;
}

// ---- ICMP and ICMPv6 type tables -----------------------------------------------------

// The payload of both ICMP flavours.
struct IcmpPayload {
	uint8_t icmp_type;
	uint8_t code_min;
	uint8_t code_max;
	uint8_t invflags;
	uint8_t padding[4];
};
static_assert(sizeof(IcmpPayload) == 8);
static_assert(offsetof(IcmpPayload, invflags) == 3);

enum : uint8_t { ICMP_INV_TYPE = 0x01, ICMP_INV_KNOWN = 0x01 };

constexpr bool icmp_all_codes(const IcmpPayload *p) { return p->code_min == 0 && p->code_max == 255; }

// One named type: a whole type (codes 0..255) or one code of it.
struct IcmpTypeName {
	const char *name;
	uint8_t type;
	uint8_t code_min;
	uint8_t code_max;
};

// The messages of one ICMP flavour ("ICMP" or "ICMPv6").
struct IcmpWords {
	const char *ambiguous; // "Ambiguous ICMP type `%s': `%s' or `%s'?"
	const char *bad_type;  // "Invalid ICMP type `%s'\n"
	const char *bad_code;  // "Invalid ICMP code `%s'\n"
};

struct IcmpSelection {
	uint8_t type;
	uint8_t code_min;
	uint8_t code_max;
};

// Help listing: each type on a line of its own, an alias in parentheses
// after the row it repeats, a code-specific row indented below its type.
template <size_t N> void print_icmp_type_list(const char *title, const IcmpTypeName (&rows)[N])
{
	std::printf("%s", title);
	for (size_t i = 0; i < N; ++i) {
		const IcmpTypeName &row = rows[i];
		if (i == 0 || row.type != rows[i - 1].type)
			std::printf("\n%s", row.name);
		else if (row.code_min == rows[i - 1].code_min && row.code_max == rows[i - 1].code_max)
			std::printf(" (%s)", row.name);
		else
			std::printf("\n   %s", row.name);
	}
	std::printf("\n");
}

// The row naming exactly this type and code range, or null.
template <size_t N>
const IcmpTypeName *find_icmp_row(const IcmpTypeName (&rows)[N], uint8_t type, uint8_t code_min, uint8_t code_max)
{
	for (const IcmpTypeName &row : rows)
		if (row.type == type && row.code_min == code_min && row.code_max == code_max)
			return &row;
	return nullptr;
}

// A type name (any unambiguous beginning of one, case ignored), else
// "type" or "type/code" as numbers 0..255.
template <size_t N>
IcmpSelection parse_icmp_type(const char *arg, const IcmpTypeName (&rows)[N], const IcmpWords &words)
{
	size_t len = std::strlen(arg);
	const IcmpTypeName *match = nullptr;
	for (const IcmpTypeName &row : rows) {
		if (strncasecmp(row.name, arg, len) != 0)
			continue;
		if (match != nullptr)
			KV_PARAM_FAIL(words.ambiguous, arg, match->name, row.name);
		match = &row;
	}
	if (match != nullptr)
		return {match->type, match->code_min, match->code_max};

	char *end = nullptr;
	uint32_t type;
	if (!korvan_strtoui(arg, &end, &type, 0, UINT8_MAX) || (*end != '\0' && *end != '/'))
		KV_PARAM_FAIL(words.bad_type, arg);
	if (*end == '\0')
		return {static_cast<uint8_t>(type), 0, UINT8_MAX};
	uint32_t code;
	if (!korvan_strtoui(end + 1, nullptr, &code, 0, UINT8_MAX))
		KV_PARAM_FAIL(words.bad_code, end + 1);
	return {static_cast<uint8_t>(type), static_cast<uint8_t>(code), static_cast<uint8_t>(code)};
}

// The type option's parse: name or numbers into the payload, and "!".
template <size_t N> void parse_icmp_option(kv_option_call *call, const IcmpTypeName (&rows)[N], const IcmpWords &words)
{
	korvan_option_parse(call);
	IcmpPayload *p = static_cast<IcmpPayload *>(call->payload);
	IcmpSelection s = parse_icmp_type(call->arg, rows, words);
	p->icmp_type = s.type;
	p->code_min = s.code_min;
	p->code_max = s.code_max;
	if (call->invert)
		p->invflags |= ICMP_INV_TYPE;
}

// Print: the row's name when one names exactly this test (and numeric is
// off), else the numbers, which follow the label without a blank.
template <size_t N> void print_icmp(const char *label, const IcmpTypeName (&rows)[N], const IcmpPayload *p, int numeric)
{
	const bool inverted = p->invflags & ICMP_INV_TYPE;
	std::printf("%s", label);
	const IcmpTypeName *row = numeric ? nullptr : find_icmp_row(rows, p->icmp_type, p->code_min, p->code_max);
	if (row) {
		std::printf(" %s%s", kv::print_bang(inverted), row->name);
	} else {
		std::printf("%stype %u", inverted ? " !" : "", p->icmp_type);
		if (p->code_min == p->code_max)
			std::printf(" code %u", p->code_min);
		else if (!icmp_all_codes(p))
			std::printf(" codes %u-%u", p->code_min, p->code_max);
	}
	if (p->invflags & ~ICMP_INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~ICMP_INV_KNOWN);
}

// Save: "<option> type" and "/code" unless every code matches.
inline void save_icmp_numbers(const char *option, const IcmpPayload *p)
{
	std::printf(" %s %u", option, p->icmp_type);
	if (!icmp_all_codes(p))
		std::printf("/%u", p->code_min);
}

} // namespace kv_proto
