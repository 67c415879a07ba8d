// kv_plugin.hpp - helpers shared by the C++ plug-ins, header-only.
//
// Everything a plug-in needs beyond the contract (korvan/korvan.h) lives
// here once: records and option entries that name only what they set, the
// entry-point macro and registration, seen bits, typed payload access, the
// "!" prefixes of print, save and translate, bad-value reports, port and
// port-range text, flag-name and flag-word tables, list splitting and
// address text.  Helpers that print write to standard output (print and save
// fragments); helpers whose name starts with xlate_ append to a translation
// buffer.
#pragma once

#include "korvan/korvan.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <map>
#include <netdb.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

// The plug-in's one exported symbol: its initialiser, which is also a
// load-time constructor.  Name it after the file: KV_PLUGIN_INIT(libkv_tcp_init).
#define KV_PLUGIN_INIT(init_name) extern "C" __attribute__((visibility("default"), constructor)) void init_name(void)

// Reports a bad option value or combination (exit code 2); does not return.
#define KV_PARAM_FAIL(...) kv_params->exit_err(KV_PARAMETER_PROBLEM, __VA_ARGS__)

// ---- Records and option entries ----------------------------------------------
//
// A record names only the fields it sets, as designated initializers in the
// record's field order (name, kernel_name, revision, record_flags, family,
// payload_size, compare_size, help, init, parse_legacy, final_check_legacy,
// print, save, alias, legacy_options, parse, final_check, options,
// translate, user_data_size); every other field is zero.  The interface
// version comes from here:
//
//   kv_match udp_match = KV_MATCH(.name = "udp", KV_PAYLOAD(udp_payload),
//                                 .help = udp_help, .parse = udp_parse, ...);
#define KV_MATCH(...) \
	kv_match { .abi_version = KORVAN_ABI_VERSION, __VA_ARGS__ }
#define KV_TARGET(...) \
	kv_target { .abi_version = KORVAN_ABI_VERSION, __VA_ARGS__ }

// payload_size and compare_size of a payload type that is compared in full.
#define KV_PAYLOAD(T) .payload_size = kv::payload_size<T>(), .compare_size = kv::payload_size<T>()
// ... of one whose tail from `private_field` on is the kernel's own state,
// which user space neither sets nor compares.
#define KV_PAYLOAD_UNTIL(T, private_field) \
	.payload_size = kv::payload_size<T>(), .compare_size = offsetof(T, private_field)

// Where an OPTF_STORE entry has the host store its value: one field of the
// payload type, or the fields first..last together (a port range into its
// two bounds).  Offset and size come from the type, never typed by hand.
#define KV_STORE_AT(T, field) .store_offset = offsetof(T, field), .store_size = sizeof(T::field)
#define KV_STORE_SPAN(T, first, last) \
	.store_offset = offsetof(T, first), .store_size = offsetof(T, last) + sizeof(T::last) - offsetof(T, first)

namespace kv {

// ---- Records ------------------------------------------------------------------

// The payload size of T, which the kernel expects padded to 8 bytes.
template <typename T> consteval uint64_t payload_size()
{
	static_assert(sizeof(T) % 8 == 0, "a kernel payload is padded to a multiple of 8 bytes");
	return sizeof(T);
}

// Registers a plug-in's records with the one host call that fits: a single
// record or an array, whose length comes from the array itself.
inline void register_records(kv_match &record) { korvan_register_match(&record); }
inline void register_records(kv_target &record) { korvan_register_target(&record); }
template <size_t N> void register_records(kv_match (&records)[N])
{
	if constexpr (N == 1)
		korvan_register_match(records);
	else
		korvan_register_matches(records, N);
}
template <size_t N> void register_records(kv_target (&records)[N])
{
	if constexpr (N == 1)
		korvan_register_target(records);
	else
		korvan_register_targets(records, N);
}

// ---- Seen bits ------------------------------------------------------------------

// The seen bit of an option id, and of several ids together (for excludes,
// requires and the final checks).
constexpr uint32_t seen_bit(uint32_t id) { return 1u << id; }
template <typename... Ids> constexpr uint32_t seen_bits(Ids... ids) { return (0u | ... | seen_bit(ids)); }
constexpr bool was_seen(uint32_t seen, uint32_t id) { return (seen & seen_bit(id)) != 0; }

// Seen bits a parse may set for marks of its own (0..7); they never collide
// with an option's bit.
consteval uint32_t private_seen_bit(unsigned int n)
{
	if (n >= 32 - KV_OPTION_ID_LIMIT)
		throw "only eight private seen bits";
	return KV_SEEN_PRIVATE(n);
}

// ---- Bad values -------------------------------------------------------------------

// '<extension>: Bad value for "--<option>" option: "<text>"', exit code 2;
// text is the call's argument unless given.
[[noreturn]] inline void bad_value(const kv_option_call *call, const char *text = nullptr)
{
	std::string option = std::string("--") + call->entry->name;
	korvan_param_act(KV_PARAM_BAD_VALUE, call->extension_name, option.c_str(), text ? text : call->arg);
}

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

// A flag of a flag word with its spelling in each listing form, written once:
// print and save write " <word>" for each set flag in table order; a null
// spelling leaves the flag out of that form.  The translation spelling is for
// the plug-in's own joining rules.
struct FlagWord {
	uint32_t flag;
	const char *print;
	const char *save;
	const char *xlate;
};

template <size_t N> void print_flag_words(uint32_t flags, const FlagWord (&table)[N])
{
	for (const FlagWord &w : table)
		if ((flags & w.flag) && w.print)
			std::printf(" %s", w.print);
}

template <size_t N> void save_flag_words(uint32_t flags, const FlagWord (&table)[N])
{
	for (const FlagWord &w : table)
		if ((flags & w.flag) && w.save)
			std::printf(" %s", w.save);
}

// ---- Ports ------------------------------------------------------------------------

constexpr bool is_any_port(unsigned int lo, unsigned int hi) { return lo == 0 && hi == 65535; }

// "lo", or "lo" sep "hi" when the bounds differ: ports, ids, lengths.
inline std::string range_text(uint32_t lo, uint32_t hi, char sep = '-')
{
	std::string text = std::to_string(lo);
	if (lo != hi)
		text += sep + std::to_string(hi);
	return text;
}
inline std::string port_range_text(unsigned int lo, unsigned int hi, char sep = '-')
{
	return range_text(lo, hi, sep);
}
// The same for ports stored in network byte order.
inline std::string net_port_range_text(uint16_t lo, uint16_t hi, char sep = '-')
{
	return range_text(ntohs(lo), ntohs(hi), sep);
}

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

// The service name of a port for protocol, or empty.  Remembered per port
// and protocol for the life of the process: the C library reads the
// services file again on every look-up, and listings repeat ports.
inline const std::string &service_name(unsigned int port, const char *protocol)
{
	static std::map<std::pair<unsigned int, std::string>, std::string> names;
	auto key = std::make_pair(port, std::string(protocol ? protocol : ""));
	auto known = names.find(key);
	if (known == names.end()) {
		const servent *s = getservbyport(static_cast<int>(htons(static_cast<uint16_t>(port))), protocol);
		known = names.emplace(std::move(key), s ? s->s_name : "").first;
	}
	return known->second;
}

// The answer of a database look-up, asked once per key for the life of the
// process: the C library reads the file (or asks the name service) again on
// every look-up, and rule files ask the same few questions over and over.
template <typename Key, typename Value, typename Ask>
const std::optional<Value> &remembered(std::map<Key, std::optional<Value>> &known, const Key &key, Ask ask)
{
	auto hit = known.find(key);
	if (hit == known.end())
		hit = known.emplace(key, ask()).first;
	return hit->second;
}

// A protocol's name from the protocol database, or null.
inline const char *protocol_name(unsigned int number)
{
	static std::map<unsigned int, std::optional<std::string>> known;
	const std::optional<std::string> &name = remembered(known, number, [number]() -> std::optional<std::string> {
		const protoent *p = getprotobynumber(static_cast<int>(number));
		return p ? std::optional<std::string>(p->p_name) : std::nullopt;
	});
	return name ? name->c_str() : nullptr;
}

// The id of an account or group name; false when there is no such name.
inline bool user_id(const char *name, uint32_t *id)
{
	static std::map<std::string, std::optional<uint32_t>> known;
	const std::optional<uint32_t> &found = remembered(known, std::string(name), [name]() -> std::optional<uint32_t> {
		const passwd *pw = getpwnam(name);
		return pw ? std::optional<uint32_t>(pw->pw_uid) : std::nullopt;
	});
	if (found)
		*id = *found;
	return found.has_value();
}

inline bool group_id(const char *name, uint32_t *id)
{
	static std::map<std::string, std::optional<uint32_t>> known;
	const std::optional<uint32_t> &found = remembered(known, std::string(name), [name]() -> std::optional<uint32_t> {
		const group *gr = getgrnam(name);
		return gr ? std::optional<uint32_t>(gr->gr_gid) : std::nullopt;
	});
	if (found)
		*id = *found;
	return found.has_value();
}

// The name of an account or group id, or null.
inline const char *user_name(uint32_t id)
{
	static std::map<uint32_t, std::optional<std::string>> known;
	const std::optional<std::string> &name = remembered(known, id, [id]() -> std::optional<std::string> {
		const passwd *pw = getpwuid(id);
		return pw ? std::optional<std::string>(pw->pw_name) : std::nullopt;
	});
	return name ? name->c_str() : nullptr;
}

inline const char *group_name(uint32_t id)
{
	static std::map<uint32_t, std::optional<std::string>> known;
	const std::optional<std::string> &name = remembered(known, id, [id]() -> std::optional<std::string> {
		const group *gr = getgrgid(id);
		return gr ? std::optional<std::string>(gr->gr_name) : std::nullopt;
	});
	return name ? name->c_str() : nullptr;
}

// A port as its service name for protocol, else (or when numeric) a number.
inline void print_port(unsigned int port, const char *protocol, int numeric)
{
	if (!numeric) {
		if (const std::string &name = service_name(port, protocol); !name.empty()) {
			std::printf("%s", name.c_str());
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
	std::printf("%s %s %s", save_bang(inverted), option, port_range_text(lo, hi, ':').c_str());
}

// Translation "tcp dport != 80" / "udp sport 1-2" after sep; nothing for the
// full range unless inverted (as in save_ports).  Returns true when something
// was written.
inline bool xlate_ports(kv_xlate_buffer *xl, const char *sep, const char *what, unsigned int lo, unsigned int hi,
			bool inverted)
{
	if (is_any_port(lo, hi) && !inverted)
		return false;
	kv_xlate_add(xl, "%s%s %s%s", sep, what, xlate_neq(inverted), port_range_text(lo, hi).c_str());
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

// "addr/mask" of the family.  The host's address and mask conversions share
// static text (a mask that is no prefix is written through the address
// conversion), so the address is copied before the mask is converted.
inline std::string address_and_mask(const kv_inet_addr &addr, const kv_inet_addr &mask, uint16_t family, int numeric)
{
	std::string text = address_text(addr, family, numeric);
	return text + mask_text(mask, family);
}

// ---- Fixed-size text fields -----------------------------------------------------------

// The text of a payload's char field.  A payload read back from the kernel
// may fill the field to its last byte without a terminating zero, so the
// text ends at the first zero or at the end of the field.
template <size_t N> std::string bounded_text(const char (&field)[N]) { return std::string(field, strnlen(field, N)); }

// ---- Free text ----------------------------------------------------------------------

// The text with a backslash before each of its double quotes: log prefixes
// in translations asked for with escape_quotes.
inline std::string escape_quotes(const std::string &text)
{
	std::string escaped;
	for (char c : text) {
		if (c == '"')
			escaped += '\\';
		escaped += c;
	}
	return escaped;
}

// True when text reads back from a rule line as exactly one word without
// quoting: not empty, no blank or control byte, no quote or backslash.
inline bool is_plain_word(const std::string &text)
{
	if (text.empty())
		return false;
	for (char c : text) {
		const unsigned char u = static_cast<unsigned char>(c);
		if (u < 0x80 && (!std::isgraph(u) || c == '"' || c == '\'' || c == '\\'))
			return false;
	}
	return true;
}

// Save form of a free-text argument: " text" when it is a plain word, else
// the text quoted, so that the saved line always reads back to the same text.
inline void save_word(const std::string &text)
{
	if (is_plain_word(text))
		std::printf(" %s", text.c_str());
	else
		korvan_save_string(text.c_str());
}

} // namespace kv
