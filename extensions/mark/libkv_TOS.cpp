// TOS target: rewrites the type-of-service byte (the IPv6 traffic class).
// Revision 0 (IPv4) sets the whole byte; revision 1 clears the bits of a
// mask and XORs a value in, which encodes set, AND, OR and XOR alike.
#include "mark_group.hpp"

namespace {

struct tos_payload_v0 {
	uint8_t tos_value; // the new byte
	uint8_t padding[7];
};
static_assert(sizeof(tos_payload_v0) == 8);

struct tos_payload_v1 {
	uint8_t tos_value; // XORed in after clearing
	uint8_t tos_mask;  // cleared first
	uint8_t padding[6];
};
static_assert(sizeof(tos_payload_v1) == 8);
static_assert(offsetof(tos_payload_v1, tos_mask) == 1);

enum : uint32_t { ID_SET_TOS = 0, ID_AND_TOS = 1, ID_OR_TOS = 2, ID_XOR_TOS = 3 };
// Every operation excludes every other one, itself included.
constexpr uint32_t TOS_OPERATIONS = kv::seen_bits(ID_SET_TOS, ID_AND_TOS, ID_OR_TOS, ID_XOR_TOS);

const kv_option_entry tos_options_v0[] = {
	// The only operation here: it excludes only itself.
	{.name = "set-tos", .type = OPT_TOS_MASK, .id = ID_SET_TOS, .excludes = kv::seen_bit(ID_SET_TOS), .max = 0xff},
	{},
};

const kv_option_entry tos_options_v1[] = {
	{.name = "set-tos", .type = OPT_TOS_MASK, .id = ID_SET_TOS, .excludes = TOS_OPERATIONS, .max = TOS_FIELD_MASK},
	{.name = "and-tos", .type = OPT_UINT8, .id = ID_AND_TOS, .excludes = TOS_OPERATIONS},
	{.name = "or-tos", .type = OPT_UINT8, .id = ID_OR_TOS, .excludes = TOS_OPERATIONS},
	{.name = "xor-tos", .type = OPT_UINT8, .id = ID_XOR_TOS, .excludes = TOS_OPERATIONS},
	{},
};

void tos_help_v0()
{
	std::printf("TOS target options:\n"
		    "  --set-tos value     Set Type of Service/Priority field to value\n"
		    "  --set-tos symbol    Set TOS field (IPv4 only) by symbol\n"
		    "                      Accepted symbolic names for value are:\n");
	print_tos_symbols(24);
	std::printf("\n");
}

void tos_help_v1()
{
	std::printf("TOS target v%s options:\n"
		    "  --set-tos value[/mask]  Set Type of Service/Priority field to value\n"
		    "                          (Zero out bits in mask and XOR value into TOS)\n"
		    "  --set-tos symbol        Set TOS field (IPv4 only) by symbol\n"
		    "                          (this zeroes the 4-bit Precedence part!)\n"
		    "                          Accepted symbolic names for value are:\n",
		    KORVAN_ABI_VERSION);
	print_tos_symbols(28);
	std::printf("\n"
		    "  --and-tos bits          Binary AND the TOS value with bits\n"
		    "  --or-tos  bits          Binary OR the TOS value with bits\n"
		    "  --xor-tos bits          Binary XOR the TOS value with bits\n");
}

void tos_check(kv_final_check_call *call)
{
	if ((call->seen & TOS_OPERATIONS) == 0)
		KV_PARAM_FAIL("TOS: An action is required");
}

// ---- Revision 0 -------------------------------------------------------------------

void tos_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	if (call->value.tos.mask != 0xff)
		KV_PARAM_FAIL("tos match: Your kernel is too old to support anything besides /0xFF as a mask.");
	static_cast<tos_payload_v0 *>(call->payload)->tos_value = call->value.tos.value;
}

void tos_print_v0(const void *, const kv_blob *blob, int)
{
	std::printf(" TOS set ");
	std::printf("0x%02x", kv::payload<tos_payload_v0>(blob)->tos_value);
}

void tos_save_v0(const void *, const kv_blob *blob)
{
	std::printf(" --set-tos 0x%02x", kv::payload<tos_payload_v0>(blob)->tos_value);
}

// DSCP is the upper six bits of the byte; the whole byte is set, so the
// whole DSCP is.
int tos_xlate_v0(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	kv_xlate_add(xl, "ip dscp set 0x%02x", kv::payload<tos_payload_v0>(params->blob)->tos_value >> 2);
	return 1;
}

// ---- Revision 1 -------------------------------------------------------------------

void tos_parse_v1(kv_option_call *call)
{
	korvan_option_parse(call);
	tos_payload_v1 *p = static_cast<tos_payload_v1 *>(call->payload);
	const uint8_t v = call->entry->id == ID_SET_TOS ? call->value.tos.value : call->value.u8;
	switch (call->entry->id) {
	case ID_SET_TOS:
		p->tos_value = v;
		p->tos_mask = call->value.tos.mask;
		break;
	case ID_AND_TOS:
		p->tos_value = 0;
		p->tos_mask = static_cast<uint8_t>(~v);
		break;
	case ID_OR_TOS:
		p->tos_value = v;
		p->tos_mask = v;
		break;
	case ID_XOR_TOS:
		p->tos_value = v;
		p->tos_mask = 0;
		break;
	}
}

void tos_print_v1(const void *, const kv_blob *blob, int numeric)
{
	const tos_payload_v1 *p = kv::payload<tos_payload_v1>(blob);
	const uint8_t v = p->tos_value, m = p->tos_mask;
	const char *symbol = tos_symbol_name(v);
	if (numeric)
		std::printf(" TOS set 0x%02x/0x%02x", v, m);
	else if (m == TOS_FIELD_MASK && symbol)
		std::printf(" %s%s", " TOS set", symbol);
	else if (v == 0)
		std::printf(" TOS and 0x%02x", static_cast<uint8_t>(~m));
	else if (v == m)
		std::printf(" TOS or 0x%02x", v);
	else if (m == 0)
		std::printf(" TOS xor 0x%02x", v);
	else
		std::printf(" TOS set 0x%02x/0x%02x", v, m);
}

void tos_save_v1(const void *, const kv_blob *blob)
{
	const tos_payload_v1 *p = kv::payload<tos_payload_v1>(blob);
	std::printf(" --set-tos 0x%02x/0x%02x", p->tos_value, p->tos_mask);
}

// The successor language sets the DSCP (the upper six bits) of the rule's
// own family.  That is this target only when the mask covers all six DSCP
// bits, so that the new DSCP is the value's whatever the old one was (the
// same reading as revision 0, which sets the whole byte).  A partial mask
// (a symbol's 0x3f, most AND, OR and XOR operations) has no such statement.
int tos_xlate_v1(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const tos_payload_v1 *p = kv::payload<tos_payload_v1>(params->blob);
	constexpr uint8_t DSCP_BITS = 0xfc;
	if ((p->tos_mask & DSCP_BITS) != DSCP_BITS)
		return 0;
	const char *header = korvan_rule_family() == KV_FAMILY_IPV6 ? "ip6" : "ip";
	kv_xlate_add(xl, "%s dscp set 0x%02x", header, p->tos_value >> 2);
	return 1;
}

kv_target tos_targets[] = {
	KV_TARGET(.name = "TOS", .revision = 0, .family = KV_FAMILY_IPV4, KV_PAYLOAD(tos_payload_v0),
		  .help = tos_help_v0, .print = tos_print_v0, .save = tos_save_v0, .parse = tos_parse_v0,
		  .final_check = tos_check, .options = tos_options_v0, .translate = tos_xlate_v0),
	KV_TARGET(.name = "TOS", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(tos_payload_v1),
		  .help = tos_help_v1, .print = tos_print_v1, .save = tos_save_v1, .parse = tos_parse_v1,
		  .final_check = tos_check, .options = tos_options_v1, .translate = tos_xlate_v1),
};

} // namespace

KV_PLUGIN_INIT(libkv_TOS_init) { kv::register_records(tos_targets); }
