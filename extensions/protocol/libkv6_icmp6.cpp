// icmp6 match (IPv6): the ICMPv6 type and a code range, by name from the
// type table or by number.
#include "proto_match.hpp"

namespace {

using kv_proto::IcmpPayload;

enum : uint32_t { ID_TYPE = 0 };

// Searched in this order: a name matches any beginning of it.
const kv_proto::IcmpTypeName icmp6_types[] = {
	{"destination-unreachable", 1, 0, 255},
	{"no-route", 1, 0, 0},
	{"communication-prohibited", 1, 1, 1},
	{"beyond-scope", 1, 2, 2},
	{"address-unreachable", 1, 3, 3},
	{"port-unreachable", 1, 4, 4},
	{"failed-policy", 1, 5, 5},
	{"reject-route", 1, 6, 6},
	{"packet-too-big", 2, 0, 255},
	{"time-exceeded", 3, 0, 255},
	{"ttl-exceeded", 3, 0, 255},
	{"ttl-zero-during-transit", 3, 0, 0},
	{"ttl-zero-during-reassembly", 3, 1, 1},
	{"parameter-problem", 4, 0, 255},
	{"bad-header", 4, 0, 0},
	{"unknown-header-type", 4, 1, 1},
	{"unknown-option", 4, 2, 2},
	{"echo-request", 128, 0, 255},
	{"ping", 128, 0, 255},
	{"echo-reply", 129, 0, 255},
	{"pong", 129, 0, 255},
	{"router-solicitation", 133, 0, 255},
	{"router-advertisement", 134, 0, 255},
	{"neighbour-solicitation", 135, 0, 255},
	{"neighbor-solicitation", 135, 0, 255},
	{"neighbour-advertisement", 136, 0, 255},
	{"neighbor-advertisement", 136, 0, 255},
	{"redirect", 137, 0, 255},
};
// The assert pins the table at 28 rows, so adding or removing a name means updating it.
static_assert(std::size(icmp6_types) == 28);

// The successor language's own names of the neighbour-discovery types.
constexpr uint8_t ND_FIRST_TYPE = 133;
// The array is indexed by type minus ND_FIRST_TYPE, so its order must follow types 133 to 137.
const char *const nd_xlate_names[] = {
	"nd-router-solicit", "nd-router-advert", "nd-neighbor-solicit", "nd-neighbor-advert", "nd-redirect",
};

// These messages are handed to the shared ICMP parser, for an ambiguous name, a bad type and a bad
// code.
const kv_proto::IcmpWords icmp6_words = {
	"Ambiguous ICMPv6 type `%s': `%s' or `%s'?",
	"Invalid ICMPv6 type `%s'\n",
	"Invalid ICMPv6 code `%s'\n",
};

// --icmpv6-type is mandatory and may be inverted. Its text is parsed by the shared ICMP code
// rather than stored directly.
const kv_option_entry icmp6_options[] = {
	{.name = "icmpv6-type", .type = OPT_STRING, .id = ID_TYPE, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

void icmp6_help()
{
	std::printf("icmpv6 match options:\n"
		    "[!] --icmpv6-type typename\tmatch icmpv6 type\n"
		    "\t\t\t\t(or numeric type or type/code)\n");
	kv_proto::print_icmp_type_list("Valid ICMPv6 Types:", icmp6_types);
}

// Starting code_max at 255 means an untouched code range covers every code.
void icmp6_init(kv_blob *blob) { kv::payload<IcmpPayload>(blob)->code_max = 255; }

// Name lookup and number parsing against icmp6_types happen in the shared parser, with icmp6_words
// for errors.
void icmp6_parse(kv_option_call *call) { kv_proto::parse_icmp_option(call, icmp6_types, icmp6_words); }

void icmp6_print(const void *, const kv_blob *blob, int numeric)
{
	kv_proto::print_icmp(" ipv6-icmp", icmp6_types, kv::payload<IcmpPayload>(blob), numeric);
}

void icmp6_save(const void *, const kv_blob *blob)
{
	const IcmpPayload *p = kv::payload<IcmpPayload>(blob);
	// The bang, if any, goes before the option name. The shared helper then writes the option with
	// the type and code numbers.
	std::printf("%s", kv::save_bang(p->invflags & kv_proto::ICMP_INV_TYPE));
	kv_proto::save_icmp_numbers("--icmpv6-type", p);
}

int icmp6_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const IcmpPayload *p = kv::payload<IcmpPayload>(params->blob);
	// The type prefix is written before deciding whether the rule can be translated at all.
	kv_xlate_add(xl, "icmpv6 type%s ", p->invflags & kv_proto::ICMP_INV_TYPE ? " !=" : "");
	// A test on a single code returns 0 here, meaning no translation.
	if (p->code_min == p->code_max)
		return 0;
	// The subtraction is unsigned, so a type below 133 wraps to a large value, but the >= test
	// ahead of the index check already excludes it. For example, type 135 gives index 2,
	// "nd-neighbor-solicit".
	unsigned int nd = p->icmp_type - ND_FIRST_TYPE;
	if (p->icmp_type >= ND_FIRST_TYPE && nd < std::size(nd_xlate_names)) {
		kv_xlate_add(xl, "%s", nd_xlate_names[nd]);
		return 1;
	}
	// Other types need a table row whose type and code range match. With no such row there is no
	// translation.
	const kv_proto::IcmpTypeName *row =
		kv_proto::find_icmp_row(icmp6_types, p->icmp_type, p->code_min, p->code_max);
	if (row == nullptr)
		return 0;
	kv_xlate_add(xl, "%s", row->name);
	return 1;
}

kv_match icmp6_match = KV_MATCH(.name = "icmp6", .family = KV_FAMILY_IPV6, KV_PAYLOAD(IcmpPayload), .help = icmp6_help,
				.init = icmp6_init, .print = icmp6_print, .save = icmp6_save, .parse = icmp6_parse,
				.options = icmp6_options, .translate = icmp6_xlate);

} // namespace

KV_PLUGIN_INIT(libkv6_icmp6_init) { kv::register_records(icmp6_match); }
