// ipv6header match (IPv6): which extension headers a packet carries, by
// name or number; with --soft the packet need only contain them.
#include "proto_match.hpp"

namespace {

// The static_assert below pins the payload at 8 bytes.
struct ipv6header_payload {
	uint8_t match_flags; // header bits below
	uint8_t invflags;    // 0xFF: inverted
	uint8_t soft;        // 0xFF: contains, rather than is exactly
	uint8_t padding[5];
};
static_assert(sizeof(ipv6header_payload) == 8);

// This value is stored in invflags and soft when set. Listing tests them only for being non-zero.
constexpr uint8_t ALL_SET = 0xFF;

enum : uint32_t { ID_HEADER = 0, ID_SOFT = 1 };

// The headers with a bit, in listing order.
struct header_bit {
	uint8_t protocol;
	uint8_t bit;
};
// Bits are listed highest first, so listing and saving name headers in this order whatever order
// they were given in.
const header_bit header_bits[] = {
	{0, 0x80},   // hop-by-hop
	{60, 0x40},  // destination options
	{43, 0x20},  // routing
	{44, 0x10},  // fragment
	{51, 0x08},  // authentication
	{50, 0x04},  // ESP
	{59, 0x02},  // no next header
	{255, 0x01}, // any other protocol
};

// Names beside the protocol database, exact and case-sensitive; the first
// of a number is its listed name when the database has none.
struct header_name {
	const char *name;
	uint8_t protocol;
};
// The table is scanned in order, and the first entry for a number is the one used when listing.
// That is why "hop-by-hop" and "protocol" come before their short forms.
const header_name header_names[] = {
	{"hop-by-hop", 0}, {"protocol", 255}, {"hop", 0},   {"dst", 60},   {"route", 43}, {"frag", 44},
	{"auth", 51},      {"esp", 50},       {"none", 59}, {"prot", 255}, {"0", 0},      {"60", 60},
	{"43", 43},        {"44", 44},        {"51", 51},   {"50", 50},    {"59", 59},    {"255", 255},
};
static_assert(std::size(header_names) == 18);

const kv_option_entry ipv6header_options[] = {
	{.name = "header", .type = OPT_STRING, .id = ID_HEADER, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{.name = "soft", .type = OPT_NONE, .id = ID_SOFT},
	{},
};

void ipv6header_help()
{
	std::printf("ipv6header match options:\n"
		    "[!] --header headers     Type of header to match, by name\n"
		    "                         names: hop,dst,route,frag,auth,esp,none,prot\n"
		    "                    long names: hop-by-hop,ipv6-opts,ipv6-route,\n"
		    "                                ipv6-frag,ah,esp,ipv6-nonxt,protocol\n"
		    "                       numbers: 0,60,43,44,51,50,59\n"
		    "--soft                    The header CONTAINS the specified extensions\n");
}

// The system protocol database is tried first, then header_names. The resulting number must have a
// bit in header_bits or the parse fails; for example, "dst" gives 60 and so 0x40.
uint8_t header_flag(const std::string &word)
{
	int protocol = -1;
	if (const protoent *pe = getprotobyname(word.c_str())) {
		protocol = pe->p_proto;
	} else {
		for (const header_name &n : header_names)
			if (word == n.name) {
				protocol = n.protocol;
				break;
			}
	}
	if (protocol < 0)
		KV_PARAM_FAIL("unknown header `%s' specified", word.c_str());
	for (const header_bit &h : header_bits)
		if (h.protocol == protocol)
			return h.bit;
	KV_PARAM_FAIL("unknown header `%d' specified", protocol);
}

void ipv6header_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	ipv6header_payload *p = static_cast<ipv6header_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_HEADER:
		// Bits are ORed, so a name given twice sets its bit once.
		for (const std::string &word : kv::split_list(call->arg))
			p->match_flags |= header_flag(word);
		// An empty list leaves no bit set and is rejected here.
		if (p->match_flags == 0)
			KV_PARAM_FAIL("kv6_ipv6header: cannot parse header names");
		// Inversion covers the whole header set at once, so invflags becomes all-ones rather than
		// a per-header bit.
		if (call->invert)
			p->invflags = ALL_SET;
		break;
	case ID_SOFT:
		p->soft = ALL_SET;
		break;
	}
}

// Protocol 0 skips the database and takes its name from header_names. Other numbers use the
// database name when there is one, else the first table entry for that number, else an empty
// string.
const char *header_listed_name(uint8_t protocol)
{
	if (protocol != 0)
		if (const char *name = kv::protocol_name(protocol))
			return name;
	for (const header_name &n : header_names)
		if (n.protocol == protocol)
			return n.name;
	return "";
}

// Prints the names of the set bits, comma-separated, in header_bits order. An empty set prints
// "NONE".
void print_header_list(uint8_t flags)
{
	if (flags == 0) {
		std::printf("NONE");
		return;
	}
	const char *sep = "";
	for (const header_bit &h : header_bits) {
		if (!(flags & h.bit))
			continue;
		std::printf("%s%s", sep, header_listed_name(h.protocol));
		sep = ",";
	}
}

void ipv6header_print(const void *, const kv_blob *blob, int numeric)
{
	const ipv6header_payload *p = kv::payload<ipv6header_payload>(blob);
	std::printf(" ipv6header");
	// Nothing is listed when no header bit is set and the match is not inverted.
	if (p->match_flags != 0 || p->invflags != 0) {
		std::printf(" flags:%s", kv::print_bang(p->invflags));
		if (numeric)
			std::printf("0x%02X", p->match_flags);
		else
			print_header_list(p->match_flags);
	}
	if (p->soft)
		std::printf(" soft");
}

void ipv6header_save(const void *, const kv_blob *blob)
{
	const ipv6header_payload *p = kv::payload<ipv6header_payload>(blob);
	// Save always writes --header, even with an empty set, which prints as NONE.
	std::printf("%s --header ", kv::save_bang(p->invflags));
	print_header_list(p->match_flags);
	if (p->soft)
		std::printf(" --soft");
}

kv_match ipv6header_match = KV_MATCH(.name = "ipv6header", .family = KV_FAMILY_IPV6, KV_PAYLOAD(ipv6header_payload),
				     .help = ipv6header_help, .print = ipv6header_print, .save = ipv6header_save,
				     .parse = ipv6header_parse, .options = ipv6header_options);

} // namespace

KV_PLUGIN_INIT(libkv6_ipv6header_init) { kv::register_records(ipv6header_match); }
