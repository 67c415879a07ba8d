// tos match: compares the type-of-service byte (the IPv6 traffic class)
// with a value (revision 0, IPv4) or with a value under a mask (revision 1).
#include "mark_group.hpp"

namespace {

// Revision 0 has no mask field: only a mask of 0xff is accepted, so the value is compared as a
// whole byte.
struct tos_payload_v0 {
	uint8_t tos_value;
	// 1 for a negated match, 0 otherwise; parse never clears it.
	uint8_t invert;
	uint8_t padding[6];
};
static_assert(sizeof(tos_payload_v0) == 8);

// Revision 1 puts the mask before the value.
struct tos_payload_v1 {
	uint8_t tos_mask;
	uint8_t tos_value;
	uint8_t invert;
	uint8_t padding[5];
};
static_assert(sizeof(tos_payload_v1) == 8);
// Pins the layout mask, value, invert at offsets 0, 1 and 2.
static_assert(offsetof(tos_payload_v1, tos_value) == 1);
static_assert(offsetof(tos_payload_v1, invert) == 2);

// The only option id, and no callback here tests it.
enum : uint32_t { ID_TOS = 1 };

const kv_option_entry tos_options_v0[] = {
	{.name = "tos", .type = OPT_TOS_MASK, .id = ID_TOS, .flags = OPTF_INVERT | OPTF_MANDATORY, .max = 0xff},
	{},
};

// Differs from the revision 0 table only in its max, TOS_FIELD_MASK (0x3f) instead of 0xff.
const kv_option_entry tos_options_v1[] = {
	{.name = "tos",
	 .type = OPT_TOS_MASK,
	 .id = ID_TOS,
	 .flags = OPTF_INVERT | OPTF_MANDATORY,
	 .max = TOS_FIELD_MASK},
	{},
};

void tos_help()
{
	std::printf("tos match options:\n"
		    "[!] --tos value[/mask]    Match Type of Service/Priority field value\n"
		    "[!] --tos symbol          Match TOS field (IPv4 only) by symbol\n"
		    "                          Accepted symbolic names for value are:\n");
	// The 26 blanks line the symbols up under the description column: "[!] --tos value[/mask]" is
	// 22 characters plus four blanks.
	print_tos_symbols(26);
	std::printf("\n");
}

void tos_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	// A plain value passes this test, as "--tos 0" does in the tests; "0x10/0x3f" is refused.
	if (call->value.tos.mask != 0xff)
		KV_PARAM_FAIL("tos: Your kernel is too old to support anything besides /0xFF as a mask.");
	tos_payload_v0 *p = static_cast<tos_payload_v0 *>(call->payload);
	p->tos_value = call->value.tos.value;
	if (call->invert)
		p->invert = 1;
}

// Stores value and mask as read, whatever the mask; any "!" sets invert.
void tos_parse_v1(kv_option_call *call)
{
	korvan_option_parse(call);
	tos_payload_v1 *p = static_cast<tos_payload_v1 *>(call->payload);
	p->tos_value = call->value.tos.value;
	p->tos_mask = call->value.tos.mask;
	if (call->invert)
		p->invert = 1;
}

void tos_print_v0(const void *, const kv_blob *blob, int numeric)
{
	const tos_payload_v0 *p = kv::payload<tos_payload_v0>(blob);
	std::printf(" tos match ");
	if (p->invert)
		std::printf("!");
	// A symbol is used for any value in the table unless numeric output is asked for; " %s%s" adds
	// a blank before it, so 0 prints " tos match  Normal-Service", while a number follows
	// directly, as in " tos match !0x11".
	const char *symbol = numeric ? nullptr : tos_symbol_name(p->tos_value);
	if (symbol)
		std::printf(" %s%s", "", symbol);
	else
		std::printf("0x%02x", p->tos_value);
}

void tos_print_v1(const void *, const kv_blob *blob, int numeric)
{
	const tos_payload_v1 *p = kv::payload<tos_payload_v1>(blob);
	// No trailing blank here, so a number follows the words directly: " tos match!0x08/0xff".
	std::printf(" tos match");
	if (p->invert)
		std::printf("!");
	// A symbol stands only for mask 0x3f, the mask a symbol sets, so 0x08/0xff prints as numbers
	// although 0x08 has a name.
	const char *symbol = numeric || p->tos_mask != TOS_FIELD_MASK ? nullptr : tos_symbol_name(p->tos_value);
	if (symbol)
		std::printf(" %s%s", "", symbol);
	else
		std::printf("0x%02x/0x%02x", p->tos_value, p->tos_mask);
}

void tos_save_v0(const void *, const kv_blob *blob)
{
	const tos_payload_v0 *p = kv::payload<tos_payload_v0>(blob);
	// Always numeric, so the saved text reads back without the symbol table.
	std::printf("%s --tos 0x%02x", kv::save_bang(p->invert), p->tos_value);
}

void tos_save_v1(const void *, const kv_blob *blob)
{
	const tos_payload_v1 *p = kv::payload<tos_payload_v1>(blob);
	// Writes the mask explicitly, so a symbol's 0x3f survives the round trip as "0x04/0x3f".
	std::printf("%s --tos 0x%02x/0x%02x", kv::save_bang(p->invert), p->tos_value, p->tos_mask);
}

// Revision 0 is limited to IPv4; revision 1 serves any family; neither record has a translate
// callback.
kv_match tos_matches[] = {
	KV_MATCH(.name = "tos", .revision = 0, .family = KV_FAMILY_IPV4, KV_PAYLOAD(tos_payload_v0), .help = tos_help,
		 .print = tos_print_v0, .save = tos_save_v0, .parse = tos_parse_v0, .options = tos_options_v0),
	KV_MATCH(.name = "tos", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(tos_payload_v1), .help = tos_help,
		 .print = tos_print_v1, .save = tos_save_v1, .parse = tos_parse_v1, .options = tos_options_v1),
};

} // namespace

KV_PLUGIN_INIT(libkv_tos_init) { kv::register_records(tos_matches); }
