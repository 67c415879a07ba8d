// kv_plugin.hpp - helpers shared by the C++ plug-ins, header-only.
//
// Everything a plug-in needs beyond korvan.h lives here once: the entry-point
// macro, typed payload access, the "!" prefixes of print, save and translate,
// port and port-range text, flag-name tables, list splitting and address text.
// Helpers that print write to standard output (print and save fragments);
// helpers whose name starts with xlate_ append to a translation buffer.
#pragma once

#include "korvan.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <string>
#include <strings.h>
#include <vector>

// The plug-in's one exported symbol: its initialiser, which is also a
// load-time constructor.  Name it after the file: KV_PLUGIN_INIT(libkv_tcp_init).
#define KV_PLUGIN_INIT(init_name) \
	extern "C" __attribute__((visibility("default"), constructor)) void init_name(void)

// Reports a bad option value or combination (exit code 2); does not return.
#define KV_PARAM_FAIL(...) kv_params->exit_err(KV_PARAMETER_PROBLEM, __VA_ARGS__)

namespace kv {

// ---- Payload access ---------------------------------------------------------

template <typename T> T *payload(kv_blob *blob)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(blob) + KV_BLOB_HEADER_SIZE);
}

template <typename T> const T *payload(const kv_blob *blob)
{
	return reinterpret_cast<const T *>(reinterpret_cast<const unsigned char *>(blob) + KV_BLOB_HEADER_SIZE);
}

// The rule's protocol number from the rule entry (0 when none was given).
inline uint16_t entry_protocol(const void *entry, uint16_t family)
{
	size_t offset = family == KV_FAMILY_IPV6 ? KV_ENTRY_IPV6_PROTO_OFFSET : KV_ENTRY_IPV4_PROTO_OFFSET;
	uint16_t proto;
	std::memcpy(&proto, static_cast<const unsigned char *>(entry) + offset, sizeof proto);
	return proto;
}

// ---- Inversion prefixes -------------------------------------------------------

// Save: " !" before the negated option.
inline const char *save_bang(bool inverted) { return inverted ? " !" : ""; }
// Print: "!" right before the negated value.
inline const char *print_bang(bool inverted) { return inverted ? "!" : ""; }
// Translate: "!= " before the negated value.
inline const char *xlate_neq(bool inverted) { return inverted ? "!= " : ""; }

// ---- Lists ----------------------------------------------------------------------

// Splits a copy of text at sep; an empty text gives no words.
inline std::vector<std::string> split_list(const char *text, char sep = ',')
{
	std::vector<std::string> words;
	if (text == nullptr || *text == '\0')
		return words;
	std::string copy = text;
	size_t start = 0;
	for (;;) {
		size_t end = copy.find(sep, start);
		words.push_back(copy.substr(start, end == std::string::npos ? std::string::npos : end - start));
		if (end == std::string::npos)
			return words;
		start = end + 1;
	}
}

// ---- Flag-name tables -----------------------------------------------------------

struct FlagName {
	const char *name;
	unsigned int value;
};

// ORs the values of a comma list of names (case ignored, table order);
// an unknown word is reported with unknown_format ("... `%s'").
template <size_t N>
unsigned int parse_flag_list(const char *text, const FlagName (&table)[N], const char *unknown_format)
{
	unsigned int value = 0;
	for (const std::string &word : split_list(text)) {
		const FlagName *found = nullptr;
		for (const FlagName &f : table) {
			if (strcasecmp(f.name, word.c_str()) == 0) {
				found = &f;
				break;
			}
		}
		if (found == nullptr)
			KV_PARAM_FAIL(unknown_format, word.c_str());
		value |= found->value;
	}
	return value;
}

// Names of the set bits of value, lowest bit first, joined by sep; each bit
// is named by the table entry of exactly that value.  none_text when no bit is
// set.  A bit without a name is written as 0x%02x.
template <size_t N>
std::string flag_names(unsigned int value, const FlagName (&table)[N], const char *sep, const char *none_text)
{
	if (value == 0)
		return none_text;
	std::string text;
	for (unsigned int bit = 1; bit != 0 && bit <= value; bit <<= 1) {
		if (!(value & bit))
			continue;
		if (!text.empty())
			text += sep;
		const char *name = nullptr;
		for (const FlagName &f : table)
			if (f.value == bit)
				name = f.name;
		if (name) {
			text += name;
		} else {
			char hex[16];
			std::snprintf(hex, sizeof hex, "0x%02x", bit);
			text += hex;
		}
	}
	return text;
}

// ---- Ports ------------------------------------------------------------------------

constexpr bool is_any_port(unsigned int lo, unsigned int hi) { return lo == 0 && hi == 65535; }

// "port", "lo:hi", ":hi" (from 0) or "lo:" (to 65535); numbers or service
// names of protocol.  Reports "invalid portrange (min > max)".
inline void parse_port_range(const char *text, const char *protocol, uint16_t *lo, uint16_t *hi)
{
	std::string copy = text;
	size_t colon = copy.find(':');
	if (colon == std::string::npos) {
		*lo = *hi = korvan_parse_port(copy.c_str(), protocol);
		return;
	}
	std::string low = copy.substr(0, colon), high = copy.substr(colon + 1);
	*lo = low.empty() ? 0 : korvan_parse_port(low.c_str(), protocol);
	*hi = high.empty() ? 65535 : korvan_parse_port(high.c_str(), protocol);
	if (*lo > *hi)
		KV_PARAM_FAIL("invalid portrange (min > max)");
}

// A port as its service name for protocol, else (or when numeric) a number.
inline void print_port(unsigned int port, const char *protocol, int numeric)
{
	if (!numeric) {
		if (const servent *s = getservbyport(static_cast<int>(htons(static_cast<uint16_t>(port))), protocol)) {
			std::printf("%s", s->s_name);
			return;
		}
	}
	std::printf("%u", port);
}

// Print form " spt:80", " spts:!1:2" (label "spt" or "dpt"); nothing for
// the full range unless it is inverted.
inline void print_ports(const char *label, unsigned int lo, unsigned int hi, bool inverted, int numeric,
			const char *protocol)
{
	if (is_any_port(lo, hi) && !inverted)
		return;
	std::printf(" %s", label);
	if (lo == hi) {
		std::printf(":%s", print_bang(inverted));
		print_port(lo, protocol, numeric);
	} else {
		std::printf("s:%s", print_bang(inverted));
		print_port(lo, protocol, numeric);
		std::printf(":");
		print_port(hi, protocol, numeric);
	}
}

// Save form " ! --sport 80" / " --dport 1:2"; nothing for the full range.
// An inverted full range (which matches no port at all) is written out, so
// that the saved rule does not turn into one that matches every port.
inline void save_ports(const char *option, unsigned int lo, unsigned int hi, bool inverted)
{
	if (is_any_port(lo, hi) && !inverted)
		return;
	std::printf("%s %s %u", save_bang(inverted), option, lo);
	if (lo != hi)
		std::printf(":%u", hi);
}

// Translation "tcp dport != 80" / "udp sport 1-2" after sep; nothing for the
// full range unless inverted (as in save_ports).  Returns true when something
// was written.
inline bool xlate_ports(kv_xlate_buffer *xl, const char *sep, const char *what, unsigned int lo, unsigned int hi,
			bool inverted)
{
	if (is_any_port(lo, hi) && !inverted)
		return false;
	if (lo == hi)
		kv_xlate_add(xl, "%s%s %s%u", sep, what, xlate_neq(inverted), lo);
	else
		kv_xlate_add(xl, "%s%s %s%u-%u", sep, what, xlate_neq(inverted), lo, hi);
	return true;
}

// ---- Addresses ----------------------------------------------------------------------

// An address of the family as text: a name when one resolves and numeric is
// 0, else the numeric form.  The text lives until the next call.
inline const char *address_text(const kv_inet_addr &addr, uint16_t family, int numeric)
{
	if (family == KV_FAMILY_IPV6)
		return numeric ? korvan_ip6addr_to_numeric(&addr.in6) : korvan_ip6addr_to_anyname(&addr.in6);
	return numeric ? korvan_ipaddr_to_numeric(&addr.in) : korvan_ipaddr_to_anyname(&addr.in);
}

// "/N" or "/mask" of the family.
inline const char *mask_text(const kv_inet_addr &mask, uint16_t family)
{
	return family == KV_FAMILY_IPV6 ? korvan_ip6mask_to_numeric(&mask.in6) : korvan_ipmask_to_numeric(&mask.in);
}

// ---- Fixed-size text fields -----------------------------------------------------------

// The text of a payload's char field.  A payload read back from the kernel
// may fill the field to its last byte without a terminating zero, so the
// text ends at the first zero or at the end of the field.
template <size_t N> std::string bounded_text(const char (&field)[N])
{
	return std::string(field, strnlen(field, N));
}

} // namespace kv
