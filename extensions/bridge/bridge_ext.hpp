// bridge_ext.hpp - helpers shared by the bridge-family plug-ins (and the ARP
// mangle target): the verdict word of the bridge targets, the one-use rule of
// getopt-style options, the bridge listing's "! " and strict number and
// address readers.  Header-only; everything is inline, so a plug-in that
// uses only part of it exports nothing more.
#pragma once

#include "kv_plugin.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvb {

// ---- Options ----------------------------------------------------------------

// Refuses an option whose bit is already in the getopt-style seen word, then
// records it there.
inline void take_once(uint32_t *seen, uint32_t bit)
{
	if (*seen & bit)
		KV_PARAM_FAIL("Multiple use of same option not allowed");
	*seen |= bit;
}

// The bridge listing writes "! " between an option's name and its value.
inline const char *bang(bool inverted) { return inverted ? "! " : ""; }

// A log prefix is listed between double quotes, and the bridge listing is
// also the saved rule: a quote would end the prefix early and a backslash
// would escape what follows it when the line is read back, so both are
// refused.
inline void refuse_quoting_characters(const char *prefix)
{
	if (std::strchr(prefix, '"'))
		KV_PARAM_FAIL("Use of \\\" is not allowed in the prefix");
	if (std::strchr(prefix, '\\'))
		KV_PARAM_FAIL("Use of \\\\ is not allowed in the prefix");
}

// ---- Numbers ----------------------------------------------------------------

// The whole text as an unsigned number of base 10 or 16 (16 allows a "0x"
// prefix), at most max.  No sign, no blanks, no trailing text: strtoul would
// take "-1" or " 5" and turn them into something the user never wrote.
inline bool whole_number(const char *text, int base, uint64_t max, uint64_t *value)
{
	const char *digits = text;
	if (base == 16 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
		digits += 2;
	if (!std::isxdigit(static_cast<unsigned char>(*digits)) ||
	    (base == 10 && !std::isdigit(static_cast<unsigned char>(*digits))))
		return false;
	errno = 0;
	char *end = nullptr;
	unsigned long long v = std::strtoull(digits, &end, base);
	if (errno == ERANGE || *end != '\0' || v > max)
		return false;
	*value = v;
	return true;
}

// ---- Addresses --------------------------------------------------------------

// Exactly four decimal numbers 0..255 joined by dots; the bytes in the order
// written (network order).  The whole text is examined, so trailing text is
// refused rather than ignored.
inline bool dotted_quad(const char *text, unsigned char out[4])
{
	const char *p = text;
	for (int i = 0; i < 4; ++i) {
		if (!std::isdigit(static_cast<unsigned char>(*p)))
			return false;
		unsigned int v = 0;
		while (std::isdigit(static_cast<unsigned char>(*p))) {
			v = v * 10 + static_cast<unsigned int>(*p++ - '0');
			if (v > 255)
				return false;
		}
		out[i] = static_cast<unsigned char>(v);
		if (i < 3 && *p++ != '.')
			return false;
	}
	return *p == '\0';
}

// ---- Verdicts ---------------------------------------------------------------

// The verdicts of the bridge targets, in the order their names are tried;
// each is a small negative number.
struct Verdict {
	const char *name;  // as the user writes it (case-sensitive)
	const char *xlate; // the successor language's word
	int value;
};
inline constexpr Verdict verdicts[] = {
	{"ACCEPT", "accept", -1},
	{"DROP", "drop", -2},
	{"CONTINUE", "continue", -3},
	{"RETURN", "return", -4},
};

inline const Verdict *verdict_by_name(const char *name)
{
	for (const Verdict &v : verdicts)
		if (std::strcmp(v.name, name) == 0)
			return &v;
	return nullptr;
}

// Null for a value outside the table (only a blob from the kernel has one).
inline const Verdict *verdict_by_value(int value)
{
	for (const Verdict &v : verdicts)
		if (v.value == value)
			return &v;
	return nullptr;
}

// A verdict word's name for the listing; a value outside the table is
// written as its number, which no parse accepts back.
struct VerdictText {
	char text[16];
	const char *c_str() const { return text; }
};
inline VerdictText verdict_text(int value)
{
	VerdictText t;
	const Verdict *v = verdict_by_value(value);
	if (v)
		std::snprintf(t.text, sizeof t.text, "%s", v->name);
	else
		std::snprintf(t.text, sizeof t.text, "%d", value);
	return t;
}

// The mark and snat targets keep the verdict in the low 4 bits of their
// target word, read as a negative number (0xf is -1, ACCEPT), and other
// meaning in the bits above.
constexpr int32_t VERDICT_BITS = 0x0f;
constexpr int verdict_of(int32_t word) { return static_cast<int>(word | ~VERDICT_BITS); }
constexpr int32_t with_verdict(int32_t word, int verdict) { return (word & ~VERDICT_BITS) | (verdict & VERDICT_BITS); }

} // namespace kvb
