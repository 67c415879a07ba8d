// nat_range.hpp - what the address-translation targets share: the range
// records the kernel reads, the range flags, the rule that ports need a
// port protocol, the port part of a range text, and the flag words of the
// successor language.
#pragma once

#include "kv_plugin.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace nat {

// ---- Range flags and records -------------------------------------------------

enum : uint32_t {
	RANGE_MAP_ADDRESSES = 0x01,
	RANGE_MAP_PORTS = 0x02,
	RANGE_RANDOM = 0x04,
	RANGE_PERSISTENT = 0x08,
	RANGE_RANDOM_FULLY = 0x10,
	RANGE_PORT_OFFSET = 0x20, // DNAT revision 2: ports shifted from a base port
};

// One IPv4 range; addresses and ports in network byte order.
struct ipv4_range {
	uint32_t flags;
	uint32_t min_addr;
	uint32_t max_addr;
	uint16_t min_port;
	uint16_t max_port;
};
static_assert(sizeof(ipv4_range) == 16);

// IPv4 payload: a count followed by that many ranges (the SNAT blob grows;
// MASQUERADE and REDIRECT always hold one).
constexpr size_t IPV4_RANGES_OFFSET = 4;

constexpr uint64_t ipv4_payload_size(size_t ranges) { return (IPV4_RANGES_OFFSET + 16 * ranges + 7) & ~size_t{7}; }
static_assert(ipv4_payload_size(1) == 24);

inline uint32_t *ipv4_range_count(void *payload) { return static_cast<uint32_t *>(payload); }

inline ipv4_range *ipv4_ranges(void *payload)
{
	return reinterpret_cast<ipv4_range *>(static_cast<unsigned char *>(payload) + IPV4_RANGES_OFFSET);
}
inline const ipv4_range *ipv4_ranges(const void *payload)
{
	return reinterpret_cast<const ipv4_range *>(static_cast<const unsigned char *>(payload) + IPV4_RANGES_OFFSET);
}

// The same, for a stored blob.
inline uint32_t blob_range_count(const kv_blob *blob) { return *kv::payload<uint32_t>(blob); }
inline const ipv4_range *blob_ranges(const kv_blob *blob)
{
	return ipv4_ranges(static_cast<const void *>(kv::payload<uint32_t>(blob)));
}

// The address-range record (payload of the IPv6 targets), followed by the
// base port of DNAT revision 2.  Addresses and ports in network byte order.
struct range_record {
	uint32_t flags;
	in6_addr min_addr;
	in6_addr max_addr;
	uint16_t min_port;
	uint16_t max_port;
};
static_assert(sizeof(range_record) == 40);
static_assert(offsetof(range_record, min_port) == 36);

struct range_record_base {
	range_record range;
	uint16_t base_port;
	uint8_t padding[6];
};
static_assert(sizeof(range_record_base) == 48);
static_assert(offsetof(range_record_base, base_port) == 40);

// The one range of the port-only targets (MASQUERADE, REDIRECT), per family:
// the first record of an IPv4 range list, or the IPv6 address-range record.
struct ipv4_single_range {
	static constexpr uint16_t family = KV_FAMILY_IPV4;
	static constexpr uint64_t payload_size = ipv4_payload_size(1);
	static ipv4_range &of(void *payload) { return ipv4_ranges(payload)[0]; }
	static const ipv4_range &of(const kv_blob *blob) { return blob_ranges(blob)[0]; }
	// The kernel reads a count in front of the range.
	static void init(kv_blob *blob) { *kv::payload<uint32_t>(blob) = 1; }
};

struct ipv6_single_range {
	static constexpr uint16_t family = KV_FAMILY_IPV6;
	static constexpr uint64_t payload_size = sizeof(range_record);
	static range_record &of(void *payload) { return *static_cast<range_record *>(payload); }
	static const range_record &of(const kv_blob *blob) { return *kv::payload<range_record>(blob); }
};

// ---- Ports ----------------------------------------------------------------------

// Ports make sense only for ICMP, TCP, UDP, DCCP and SCTP (1, 6, 17, 33, 132);
// 0, no protocol given, is refused as well.
inline bool protocol_has_ports(unsigned int protocol)
{
	constexpr uint64_t no_ports_below_34 = 0xfffffffdfffdffbdull;
	if (protocol < 34)
		return !((no_ports_below_34 >> protocol) & 1);
	return protocol == 132;
}

inline void require_port_protocol(const void *entry, uint16_t family)
{
	if (!protocol_has_ports(kv::entry_protocol(entry, family)))
		KV_PARAM_FAIL("Need TCP, UDP, SCTP or DCCP with port specification");
}

// The leading decimal number of text as atoi reads it, but without atoi's
// wrap-around: a number too large for an int stays too large.
inline long leading_decimal(const char *text)
{
	errno = 0;
	long v = std::strtol(text, nullptr, 10);
	if (errno == ERANGE)
		return v < 0 ? LONG_MIN : LONG_MAX;
	return v;
}

// A port of a range text: 1..65535, else "Port `%s' not valid".
inline uint16_t range_port(const char *text)
{
	long port = leading_decimal(text);
	if (port < 1 || port > 65535)
		KV_PARAM_FAIL("Port `%s' not valid\n", text);
	return static_cast<uint16_t>(port);
}

// The part of a range text after the port separator ':': "port",
// "port-port", and with base_port (DNAT revision 2) "port-port/base".
// Fills the port fields in network byte order and ORs the flags.
inline void parse_port_part(const char *text, uint32_t *flags, uint16_t *min_port, uint16_t *max_port,
			    uint16_t *base_port = nullptr)
{
	*flags |= RANGE_MAP_PORTS;
	uint16_t first = range_port(text);
	if (std::strchr(text, ':'))
		KV_PARAM_FAIL("Invalid port:port syntax - use dash\n");
	const char *dash = std::strchr(text, '-');
	if (dash == nullptr) {
		*min_port = *max_port = htons(first);
		return;
	}
	uint16_t last = range_port(dash + 1);
	if (last < first)
		KV_PARAM_FAIL("Port range `%s' funky\n", text);
	*min_port = htons(first);
	*max_port = htons(last);
	if (base_port == nullptr)
		return;
	if (const char *slash = std::strchr(dash, '/')) {
		*base_port = htons(range_port(slash + 1));
		*flags |= RANGE_MAP_PORTS | RANGE_PORT_OFFSET;
	}
}

// "min" or "min-max" of a range's ports, in decimal.
template <typename Range> std::string port_range(const Range &range)
{
	return kv::net_port_range_text(range.min_port, range.max_port);
}

// A copy of an option argument that the range parsers may cut up.  It is
// released when the parse is done, also when a refusal unwinds the parse
// (in-process tests and fuzzers throw where the tool exits).
class ArgumentCopy {
public:
	explicit ArgumentCopy(const char *arg) : text_(strdup(arg))
	{
		if (text_ == nullptr)
			kv_params->exit_err(KV_RESOURCE_PROBLEM, "strdup");
	}
	~ArgumentCopy() { std::free(text_); }
	ArgumentCopy(const ArgumentCopy &) = delete;
	ArgumentCopy &operator=(const ArgumentCopy &) = delete;
	char *text() const { return text_; }

private:
	char *text_;
};

// Reports an address text that is no numeric address.
[[noreturn]] inline void bad_address(const char *text) { KV_PARAM_FAIL("Bad IP address \"%s\"\n", text); }

// ---- Flag words ---------------------------------------------------------------

// The range flags as the listings spell them, in listing order.  A target
// lists only the flags it can set (mask the flags with them).
inline constexpr kv::FlagWord range_flag_words[] = {
	{RANGE_RANDOM, "random", "--random", "random"},
	{RANGE_RANDOM_FULLY, "random-fully", "--random-fully", "fully-random"},
	{RANGE_PERSISTENT, "persistent", "--persistent", "persistent"},
};

// Translation: the first flag word stands apart with a blank, later ones are
// joined with commas: " random,fully-random,persistent".
inline void xlate_range_flags(kv_xlate_buffer *xl, uint32_t flags)
{
	bool written = false;
	for (const kv::FlagWord &w : range_flag_words) {
		if (flags & w.flag) {
			kv_xlate_add(xl, "%s%s", written ? "," : " ", w.xlate);
			written = true;
		}
	}
}

// ---- IPv6 range text ------------------------------------------------------------

// "[addr[-addr]]:port[-port[/base]]", "addr[-addr]" or ":port[-port]" into
// the record; a base port only where base_port is given (DNAT revision 2).
inline void parse_range6(const char *arg, const void *entry, range_record *r, uint16_t *base_port = nullptr)
{
	ArgumentCopy copy(arg);
	char *text = copy.text();
	char *address = text;
	char *separator = nullptr;
	if (char *open = std::strchr(text, '[')) {
		char *close = std::strchr(open + 1, ']');
		if (close == nullptr)
			KV_PARAM_FAIL("Invalid address format");
		*close = '\0';
		address = open + 1;
		separator = std::strchr(close + 1, ':');
	} else {
		// Exactly one colon separates address and ports; more belong to an
		// address without brackets.
		char *colon = std::strchr(text, ':');
		if (colon && std::strchr(colon + 1, ':') == nullptr)
			separator = colon;
	}

	// Only the forms ":ports" and "[]:ports" name no address; any other
	// address text, empty or not, must convert.
	bool address_given = !(separator == text || (separator == text + 2 && text[0] == '['));
	if (separator) {
		require_port_protocol(entry, KV_FAMILY_IPV6);
		parse_port_part(separator + 1, &r->flags, &r->min_port, &r->max_port, base_port);
		*separator = '\0';
	}
	if (address_given) {
		r->flags |= RANGE_MAP_ADDRESSES;
		char *dash = std::strchr(address, '-');
		if (dash)
			*dash = '\0';
		const in6_addr *addr = korvan_numeric_to_ip6addr(address);
		if (addr == nullptr)
			bad_address(address);
		r->min_addr = r->max_addr = *addr;
		if (dash) {
			addr = korvan_numeric_to_ip6addr(dash + 1);
			if (addr == nullptr)
				bad_address(dash + 1);
			r->max_addr = *addr;
		}
	}
}

inline bool same_address(const in6_addr &a, const in6_addr &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Print and save form: one pair of brackets around the whole address range
// when ports follow; "/base" where base_port is given and in use.
inline void print_range6(const range_record &range, const uint16_t *base_port = nullptr)
{
	bool ports = range.flags & RANGE_MAP_PORTS;
	if (range.flags & RANGE_MAP_ADDRESSES) {
		if (ports)
			std::printf("[");
		std::printf("%s", korvan_ip6addr_to_numeric(&range.min_addr));
		if (!same_address(range.min_addr, range.max_addr))
			std::printf("-%s", korvan_ip6addr_to_numeric(&range.max_addr));
		if (ports)
			std::printf("]");
	}
	if (ports) {
		// A base port reads back only after a port range, so a single
		// port with one is written as the range of that one port.
		if (base_port && (range.flags & RANGE_PORT_OFFSET))
			std::printf(":%hu-%hu/%hu", ntohs(range.min_port), ntohs(range.max_port), ntohs(*base_port));
		else
			std::printf(":%s", port_range(range).c_str());
	}
}

// "snat to" / "dnat to" and the range, each address in its own brackets when
// ports follow.  fully_random: the target knows --random-fully (SNAT).
inline void xlate_range6(kv_xlate_buffer *xl, const char *statement, const range_record &range, bool fully_random)
{
	bool ports = range.flags & RANGE_MAP_PORTS;
	const char *open = ports ? "[" : "";
	const char *close = ports ? "]" : "";
	kv_xlate_add(xl, "%s to ", statement);
	if (range.flags & RANGE_MAP_ADDRESSES) {
		kv_xlate_add(xl, "%s%s%s", open, korvan_ip6addr_to_numeric(&range.min_addr), close);
		if (!same_address(range.min_addr, range.max_addr))
			kv_xlate_add(xl, "-%s%s%s", open, korvan_ip6addr_to_numeric(&range.max_addr), close);
	}
	if (ports)
		kv_xlate_add(xl, ":%s", port_range(range).c_str());
	xlate_range_flags(xl, fully_random ? range.flags : range.flags & ~RANGE_RANDOM_FULLY);
}

} // namespace nat
