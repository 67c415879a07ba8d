// IPv6 DNAT target: destination translation to one address and port range.
// Revision 1 holds the address-range record; revision 2 adds a base port
// from which the port range is shifted ("port-port/base").
#include "nat_range.hpp"

namespace {

using namespace nat;

enum : uint32_t {
	ID_TO_DESTINATION = 0,
	ID_RANDOM = 1,
	ID_PERSISTENT = 2,
};

// Seen bit of our own: the range has been stored already.
constexpr uint32_t SEEN_RANGE = kv::private_seen_bit(0);

// The flags DNAT sets and lists (no --random-fully).
constexpr uint32_t DNAT_FLAGS = RANGE_RANDOM | RANGE_PERSISTENT;

const kv_option_entry dnat_options[] = {
	{.name = "to-destination", .type = OPT_STRING, .id = ID_TO_DESTINATION, .flags = OPTF_MANDATORY | OPTF_MULTI},
	{.name = "random", .type = OPT_NONE, .id = ID_RANDOM},
	{.name = "persistent", .type = OPT_NONE, .id = ID_PERSISTENT},
	{},
};

void dnat_help_v1()
{
	std::printf("DNAT target options:\n"
		    " --to-destination [<ipaddr>[-<ipaddr>]][:port[-port]]\n"
		    "\t\t\t\tAddress to map destination to.\n"
		    "[--random] [--persistent]\n");
}

void dnat_help_v2()
{
	std::printf("DNAT target options:\n"
		    " --to-destination [<ipaddr>[-<ipaddr>]][:port[-port[/port]]]\n"
		    "\t\t\t\tAddress to map destination to.\n"
		    "[--random] [--persistent]\n");
}

// Both revisions start with the address-range record; only revision 2 has
// the base port behind it (base_port null for revision 1).
void dnat_parse(kv_option_call *call, uint16_t *base_port)
{
	korvan_option_parse(call);
	range_record *range = static_cast<range_record *>(call->payload);
	switch (call->entry->id) {
	case ID_TO_DESTINATION:
		if (call->seen & SEEN_RANGE)
			KV_PARAM_FAIL("DNAT: Multiple --to-destination not supported");
		parse_range6(call->arg, call->entry_context, range, base_port);
		call->seen |= SEEN_RANGE;
		break;
	case ID_PERSISTENT:
		range->flags |= RANGE_PERSISTENT;
		break;
	}
}

void dnat_parse_v1(kv_option_call *call) { dnat_parse(call, nullptr); }

void dnat_parse_v2(kv_option_call *call)
{
	dnat_parse(call, &static_cast<range_record_base *>(call->payload)->base_port);
}

void dnat_check(kv_final_check_call *call)
{
	range_record *range = static_cast<range_record *>(call->payload);
	if (kv::was_seen(call->seen, ID_TO_DESTINATION) && kv::was_seen(call->seen, ID_RANDOM))
		range->flags |= RANGE_RANDOM;
}

void print_dnat(const kv_blob *blob, const uint16_t *base_port)
{
	const range_record &range = *kv::payload<range_record>(blob);
	std::printf(" to:");
	print_range6(range, base_port);
	kv::print_flag_words(range.flags & DNAT_FLAGS, range_flag_words);
}

void save_dnat(const kv_blob *blob, const uint16_t *base_port)
{
	const range_record &range = *kv::payload<range_record>(blob);
	std::printf(" --to-destination ");
	print_range6(range, base_port);
	kv::save_flag_words(range.flags & DNAT_FLAGS, range_flag_words);
}

const uint16_t *base_port_of(const kv_blob *blob) { return &kv::payload<range_record_base>(blob)->base_port; }

void dnat_print_v1(const void *, const kv_blob *blob, int) { print_dnat(blob, nullptr); }
void dnat_print_v2(const void *, const kv_blob *blob, int) { print_dnat(blob, base_port_of(blob)); }
void dnat_save_v1(const void *, const kv_blob *blob) { save_dnat(blob, nullptr); }
void dnat_save_v2(const void *, const kv_blob *blob) { save_dnat(blob, base_port_of(blob)); }

int dnat_xlate_v1(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	xlate_range6(xl, "dnat", *kv::payload<range_record>(params->blob), false);
	return 1;
}

// The successor language has no form for a base port here; leaving it out
// would change what the rule does, so such a rule is not translated.
int dnat_xlate_v2(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const range_record &range = *kv::payload<range_record>(params->blob);
	if (range.flags & RANGE_PORT_OFFSET)
		return 0;
	xlate_range6(xl, "dnat", range, false);
	return 1;
}

kv_target dnat_targets[] = {
	KV_TARGET(.name = "DNAT", .revision = 1, .family = KV_FAMILY_IPV6, KV_PAYLOAD(range_record),
		  .help = dnat_help_v1, .print = dnat_print_v1, .save = dnat_save_v1, .parse = dnat_parse_v1,
		  .final_check = dnat_check, .options = dnat_options, .translate = dnat_xlate_v1),
	KV_TARGET(.name = "DNAT", .revision = 2, .family = KV_FAMILY_IPV6, KV_PAYLOAD(range_record_base),
		  .help = dnat_help_v2, .print = dnat_print_v2, .save = dnat_save_v2, .parse = dnat_parse_v2,
		  .final_check = dnat_check, .options = dnat_options, .translate = dnat_xlate_v2),
};

} // namespace

KV_PLUGIN_INIT(libkv6_DNAT_init) { kv::register_records(dnat_targets); }
