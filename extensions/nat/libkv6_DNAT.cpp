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
constexpr uint32_t SEEN_RANGE = 0x08;

const kv_option_entry dnat_options[] = {
	{.name = "to-destination", .type = OPT_STRING, .id = ID_TO_DESTINATION, .excludes = 0, .requires_ = 0,
	 .flags = OPTF_MANDATORY | OPTF_MULTI, .store_offset = 0, .store_size = 0, .min = 0, .max = 0},
	{.name = "random", .type = OPT_NONE, .id = ID_RANDOM, .excludes = 0, .requires_ = 0, .flags = 0,
	 .store_offset = 0, .store_size = 0, .min = 0, .max = 0},
	{.name = "persistent", .type = OPT_NONE, .id = ID_PERSISTENT, .excludes = 0, .requires_ = 0, .flags = 0,
	 .store_offset = 0, .store_size = 0, .min = 0, .max = 0},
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
	if ((call->seen & (1u << ID_TO_DESTINATION)) && (call->seen & (1u << ID_RANDOM)))
		range->flags |= RANGE_RANDOM;
}

void print_dnat(const kv_blob *blob, const uint16_t *base_port)
{
	const range_record &range = *kv::payload<range_record>(blob);
	std::printf(" to:");
	print_range6(range, base_port);
	if (range.flags & RANGE_RANDOM)
		std::printf(" random");
	if (range.flags & RANGE_PERSISTENT)
		std::printf(" persistent");
}

void save_dnat(const kv_blob *blob, const uint16_t *base_port)
{
	const range_record &range = *kv::payload<range_record>(blob);
	std::printf(" --to-destination ");
	print_range6(range, base_port);
	if (range.flags & RANGE_RANDOM)
		std::printf(" --random");
	if (range.flags & RANGE_PERSISTENT)
		std::printf(" --persistent");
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

struct kv_target dnat_targets[] = {
	{
		.abi_version = KORVAN_ABI_VERSION,
		.next = nullptr,
		.name = "DNAT",
		.kernel_name = nullptr,
		.revision = 1,
		.record_flags = 0,
		.family = KV_FAMILY_IPV6,
		.payload_size = sizeof(range_record),
		.compare_size = sizeof(range_record),
		.help = dnat_help_v1,
		.init = nullptr,
		.parse_legacy = nullptr,
		.final_check_legacy = nullptr,
		.print = dnat_print_v1,
		.save = dnat_save_v1,
		.alias = nullptr,
		.legacy_options = nullptr,
		.parse = dnat_parse_v1,
		.final_check = dnat_check,
		.options = dnat_options,
		.translate = dnat_xlate_v1,
		.user_data_size = 0,
		.host = {},
		.used = 0,
	},
	{
		.abi_version = KORVAN_ABI_VERSION,
		.next = nullptr,
		.name = "DNAT",
		.kernel_name = nullptr,
		.revision = 2,
		.record_flags = 0,
		.family = KV_FAMILY_IPV6,
		.payload_size = sizeof(range_record_base),
		.compare_size = sizeof(range_record_base),
		.help = dnat_help_v2,
		.init = nullptr,
		.parse_legacy = nullptr,
		.final_check_legacy = nullptr,
		.print = dnat_print_v2,
		.save = dnat_save_v2,
		.alias = nullptr,
		.legacy_options = nullptr,
		.parse = dnat_parse_v2,
		.final_check = dnat_check,
		.options = dnat_options,
		.translate = dnat_xlate_v2,
		.user_data_size = 0,
		.host = {},
		.used = 0,
	},
};

} // namespace

KV_PLUGIN_INIT(libkv6_DNAT_init)
{
	korvan_register_targets(dnat_targets, sizeof dnat_targets / sizeof dnat_targets[0]);
}
