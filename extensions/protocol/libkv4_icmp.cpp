// icmp match (IPv4): the ICMP type and a code range, by name from the type
// table or by number.  Type 255 stands for any type.
#include "proto_match.hpp"

namespace {

using kv_proto::IcmpPayload;
// Set by icmp_init, so a payload with no type given means any type.
constexpr uint8_t ICMP_ANY_TYPE = 255;

enum : uint32_t { ID_TYPE = 0 };

// Searched in this order: a name matches any beginning of it.
const kv_proto::IcmpTypeName icmp_types[] = {
	{"any", 255, 0, 255},
	{"echo-reply", 0, 0, 255},
	{"pong", 0, 0, 255},
	{"destination-unreachable", 3, 0, 255},
	{"network-unreachable", 3, 0, 0},
	{"host-unreachable", 3, 1, 1},
	{"protocol-unreachable", 3, 2, 2},
	{"port-unreachable", 3, 3, 3},
	{"fragmentation-needed", 3, 4, 4},
	{"source-route-failed", 3, 5, 5},
	{"network-unknown", 3, 6, 6},
	{"host-unknown", 3, 7, 7},
	{"network-prohibited", 3, 9, 9},
	{"host-prohibited", 3, 10, 10},
	{"TOS-network-unreachable", 3, 11, 11},
	{"TOS-host-unreachable", 3, 12, 12},
	{"communication-prohibited", 3, 13, 13},
	{"host-precedence-violation", 3, 14, 14},
	{"precedence-cutoff", 3, 15, 15},
	{"source-quench", 4, 0, 255},
	{"redirect", 5, 0, 255},
	{"network-redirect", 5, 0, 0},
	{"host-redirect", 5, 1, 1},
	{"TOS-network-redirect", 5, 2, 2},
	{"TOS-host-redirect", 5, 3, 3},
	{"echo-request", 8, 0, 255},
	{"ping", 8, 0, 255},
	{"router-advertisement", 9, 0, 255},
	{"router-solicitation", 10, 0, 255},
	{"time-exceeded", 11, 0, 255},
	{"ttl-exceeded", 11, 0, 255},
	{"ttl-zero-during-transit", 11, 0, 0},
	{"ttl-zero-during-reassembly", 11, 1, 1},
	{"parameter-problem", 12, 0, 255},
	{"ip-header-bad", 12, 0, 0},
	{"required-option-missing", 12, 1, 1},
	{"timestamp-request", 13, 0, 255},
	{"timestamp-reply", 14, 0, 255},
	{"address-mask-request", 17, 0, 255},
	{"address-mask-reply", 18, 0, 255},
};
// Pins the table at 40 rows, so adding or removing one must update this count.
static_assert(std::size(icmp_types) == 40);

// Messages handed to the shared parser: the ambiguity message takes the typed name and two
// candidate names, the others the rejected text.
const kv_proto::IcmpWords icmp_words = {
	"Ambiguous ICMP type `%s': `%s' or `%s'?",
	"Invalid ICMP type `%s'\n",
	"Invalid ICMP code `%s'\n",
};

// OPTF_MANDATORY makes --icmp-type required.
const kv_option_entry icmp_options[] = {
	{.name = "icmp-type", .type = OPT_STRING, .id = ID_TYPE, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

void icmp_help()
{
	std::printf("icmp match options:\n"
		    "[!] --icmp-type typename\tmatch icmp type\n"
		    "[!] --icmp-type type[/code]\t(or numeric type or type/code)\n");
	kv_proto::print_icmp_type_list("Valid ICMP Types:", icmp_types);
}

void icmp_init(kv_blob *blob)
{
	IcmpPayload *p = kv::payload<IcmpPayload>(blob);
	p->icmp_type = ICMP_ANY_TYPE;
	// With code_max 255 the default covers every code of the type.
	p->code_max = 255;
}

void icmp_parse(kv_option_call *call) { kv_proto::parse_icmp_option(call, icmp_types, icmp_words); }

void icmp_print(const void *, const kv_blob *blob, int numeric)
{
	kv_proto::print_icmp(" icmp", icmp_types, kv::payload<IcmpPayload>(blob), numeric);
}

void icmp_save(const void *, const kv_blob *blob)
{
	const IcmpPayload *p = kv::payload<IcmpPayload>(blob);
	std::printf("%s", kv::save_bang(p->invflags & kv_proto::ICMP_INV_TYPE));
	// Any type is saved by name; every other type is saved as numbers by save_icmp_numbers.
	if (p->icmp_type == ICMP_ANY_TYPE) {
		std::printf(" --icmp-type any");
		return;
	}
	kv_proto::save_icmp_numbers("--icmp-type", p);
}

int icmp_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const IcmpPayload *p = kv::payload<IcmpPayload>(params->blob);
	const bool inverted = p->invflags & kv_proto::ICMP_INV_TYPE;
	if (p->icmp_type == ICMP_ANY_TYPE) {
		// "Not any type" matches no packet at all; there is no such protocol test.
		if (inverted)
			return 0;
		kv_xlate_add(xl, "ip protocol icmp");
		return 1;
	}
	// The "icmp type" prefix is added before the checks below, which can still return 0 and yield
	// no translation.
	kv_xlate_add(xl, "icmp type%s ", inverted ? " !=" : "");
	// A single code, where code_min equals code_max, returns 0.
	if (p->code_min == p->code_max)
		return 0;
	// A type and code range with no matching row in icmp_types also returns 0; otherwise the row's
	// name completes the expression.
	const kv_proto::IcmpTypeName *row = kv_proto::find_icmp_row(icmp_types, p->icmp_type, p->code_min, p->code_max);
	if (row == nullptr)
		return 0;
	kv_xlate_add(xl, "%s", row->name);
	// Returns 1 once the expression is complete.
	return 1;
}

kv_match icmp_match = KV_MATCH(.name = "icmp", .family = KV_FAMILY_IPV4, KV_PAYLOAD(IcmpPayload), .help = icmp_help,
			       .init = icmp_init, .print = icmp_print, .save = icmp_save, .parse = icmp_parse,
			       .options = icmp_options, .translate = icmp_xlate);

} // namespace

KV_PLUGIN_INIT(libkv4_icmp_init) { kv::register_records(icmp_match); }
