// MARK target: rewrites the packet mark.
//
// Revision 0 can only set the mark; revision 1 (IPv4) sets, ANDs or ORs it;
// revision 2 encodes every operation as a (mark, mask) pair that the kernel
// applies as  new = (old & ~mask) ^ mark.  The ARP family has its own
// revision-2 record on the getopt-style protocol with three options.
#include "kv_plugin.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// ---- Payloads ----------------------------------------------------------------

struct mark_payload_v0 {
	uint64_t mark;
};
static_assert(sizeof(mark_payload_v0) == 8);

enum : uint8_t { MODE_SET = 0, MODE_AND = 1, MODE_OR = 2 };

struct mark_payload_v1 {
	uint64_t mark;
	uint8_t mode;
	uint8_t padding[7];
};
static_assert(sizeof(mark_payload_v1) == 16);
static_assert(offsetof(mark_payload_v1, mode) == 8);

struct mark_payload_v2 {
	uint32_t mark; // XORed into the mark after clearing
	uint32_t mask; // cleared in the mark first
};
static_assert(sizeof(mark_payload_v2) == 8);

constexpr uint32_t ALL_ONES = 0xffffffffu;

// ---- Option tables -------------------------------------------------------------

enum : uint32_t {
	ID_SET_MARK = 0,
	ID_AND_MARK = 1,
	ID_OR_MARK = 2,
	ID_XOR_MARK = 3,
	ID_SET_XMARK = 4,
};
// Every operation excludes every other one of its table.
constexpr uint32_t OPS_V0_V1 = kv::seen_bits(ID_SET_MARK, ID_AND_MARK, ID_OR_MARK);
constexpr uint32_t OPS_V2 = OPS_V0_V1 | kv::seen_bits(ID_XOR_MARK, ID_SET_XMARK);

const kv_option_entry mark_options_v0_v1[] = {
	{.name = "set-mark", .type = OPT_UINT32, .id = ID_SET_MARK, .excludes = OPS_V0_V1},
	{.name = "and-mark", .type = OPT_UINT32, .id = ID_AND_MARK, .excludes = OPS_V0_V1},
	{.name = "or-mark", .type = OPT_UINT32, .id = ID_OR_MARK, .excludes = OPS_V0_V1},
	{},
};

const kv_option_entry mark_options_v2[] = {
	{.name = "set-xmark", .type = OPT_MARK_MASK32, .id = ID_SET_XMARK, .excludes = OPS_V2},
	{.name = "set-mark", .type = OPT_MARK_MASK32, .id = ID_SET_MARK, .excludes = OPS_V2},
	{.name = "and-mark", .type = OPT_UINT32, .id = ID_AND_MARK, .excludes = OPS_V2},
	{.name = "or-mark", .type = OPT_UINT32, .id = ID_OR_MARK, .excludes = OPS_V2},
	{.name = "xor-mark", .type = OPT_UINT32, .id = ID_XOR_MARK, .excludes = OPS_V2},
	{},
};

// Value codes of the ARP record's getopt-style options.
enum : int { ARP_SET_MARK = 1, ARP_AND_MARK = 2, ARP_OR_MARK = 3 };

const struct option mark_options_arp[] = {
	{"set-mark", required_argument, nullptr, ARP_SET_MARK},
	{"and-mark", required_argument, nullptr, ARP_AND_MARK},
	{"or-mark", required_argument, nullptr, ARP_OR_MARK},
	{nullptr, 0, nullptr, 0},
};

// ---- Help and final checks -------------------------------------------------------

void mark_help_a()
{
	std::printf("MARK target options:\n"
		    "  --set-mark value                   Set ltmark value\n"
		    "  --and-mark value                   Binary AND the ltmark with value\n"
		    "  --or-mark  value                   Binary OR  the ltmark with value\n");
}

void mark_help_b()
{
	std::printf("MARK target options:\n"
		    "  --set-xmark value[/mask]  Clear bits in mask and XOR value into ltmark\n"
		    "  --set-mark value[/mask]   Clear bits in mask and OR value into ltmark\n"
		    "  --and-mark bits           Binary AND the ltmark with bits\n"
		    "  --or-mark bits            Binary OR the ltmark with bits\n"
		    "  --xor-mark bits           Binary XOR the ltmark with bits\n"
		    "\n");
}

void mark_check_a(kv_final_check_call *call)
{
	if (call->seen == 0)
		KV_PARAM_FAIL("MARK target: Parameter --set/and/or-mark is required");
}

void mark_check_b(kv_final_check_call *call)
{
	if (call->seen == 0)
		KV_PARAM_FAIL("MARK: One of the --set-xmark, --{and,or,xor,set}-mark options is required");
}

// ---- Revision 0 -----------------------------------------------------------------

void mark_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	if (call->entry->id != ID_SET_MARK)
		KV_PARAM_FAIL("MARK target: kernel too old for --%s", call->entry->name);
	static_cast<mark_payload_v0 *>(call->payload)->mark = call->value.u32;
}

void mark_print_v0(const void *, const kv_blob *blob, int)
{
	std::printf(" MARK set");
	std::printf(" 0x%lx", static_cast<unsigned long>(kv::payload<mark_payload_v0>(blob)->mark));
}

void mark_save_v0(const void *, const kv_blob *blob)
{
	std::printf(" --set-mark");
	std::printf(" 0x%lx", static_cast<unsigned long>(kv::payload<mark_payload_v0>(blob)->mark));
}

// ---- Revision 1 -----------------------------------------------------------------

void mark_parse_v1(kv_option_call *call)
{
	korvan_option_parse(call);
	mark_payload_v1 *p = static_cast<mark_payload_v1 *>(call->payload);
	switch (call->entry->id) {
	case ID_SET_MARK:
		p->mode = MODE_SET;
		break;
	case ID_AND_MARK:
		p->mode = MODE_AND; // the operand is stored as given, not complemented
		break;
	case ID_OR_MARK:
		p->mode = MODE_OR;
		break;
	}
	p->mark = call->value.u32;
}

// The words of one mode; null for a mode no parse writes.
struct mode_words {
	const char *print;
	const char *save;
	const char *xlate; // after "meta mark set "
};

const mode_words *words_of(uint8_t mode)
{
	static const mode_words words[] = {
		{" MARK set", " --set-mark", "0x%x "},
		{" MARK and", " --and-mark", "mark and 0x%x "},
		{" MARK or", " --or-mark", "mark or 0x%x "},
	};
	return mode < sizeof words / sizeof words[0] ? &words[mode] : nullptr;
}

void mark_print_v1(const void *, const kv_blob *blob, int)
{
	const mark_payload_v1 *p = kv::payload<mark_payload_v1>(blob);
	if (const mode_words *w = words_of(p->mode))
		std::printf("%s", w->print);
	std::printf(" 0x%lx", static_cast<unsigned long>(p->mark));
}

void mark_save_v1(const void *, const kv_blob *blob)
{
	const mark_payload_v1 *p = kv::payload<mark_payload_v1>(blob);
	if (const mode_words *w = words_of(p->mode))
		std::printf("%s", w->save);
	std::printf(" 0x%lx", static_cast<unsigned long>(p->mark));
}

int mark_xlate_v1(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const mark_payload_v1 *p = kv::payload<mark_payload_v1>(params->blob);
	const mode_words *w = words_of(p->mode);
	if (w == nullptr)
		return 0; // no operation to express: not a translation
	kv_xlate_add(xl, "meta mark set ");
	kv_xlate_add(xl, w->xlate, static_cast<uint32_t>(p->mark));
	return 1;
}

// ---- Revision 2, option tables ---------------------------------------------------

void mark_parse_v2(kv_option_call *call)
{
	korvan_option_parse(call);
	mark_payload_v2 *p = static_cast<mark_payload_v2 *>(call->payload);
	switch (call->entry->id) {
	case ID_SET_XMARK:
		p->mark = call->value.mark.value;
		p->mask = call->value.mark.mask;
		break;
	case ID_SET_MARK:
		p->mark = call->value.mark.value;
		p->mask = call->value.mark.value | call->value.mark.mask;
		break;
	case ID_AND_MARK:
		p->mark = 0;
		p->mask = ~call->value.u32;
		break;
	case ID_OR_MARK:
		p->mark = call->value.u32;
		p->mask = call->value.u32;
		break;
	case ID_XOR_MARK:
		p->mark = call->value.u32;
		p->mask = 0;
		break;
	}
}

// Print and translate name the operation in different orders on purpose:
// print prefers "and" for a zero mark, translate prefers a plain set.
void mark_print_v2(const void *, const kv_blob *blob, int)
{
	const mark_payload_v2 *p = kv::payload<mark_payload_v2>(blob);
	uint32_t x = p->mark, m = p->mask;
	if (x == 0)
		std::printf(" MARK and 0x%x", ~m);
	else if (x == m)
		std::printf(" MARK or 0x%x", x);
	else if (m == 0)
		std::printf(" MARK xor 0x%x", x);
	else if (m == ALL_ONES)
		std::printf(" MARK set 0x%x", x);
	else
		std::printf(" MARK xset 0x%x/0x%x", x, m);
}

void mark_save_v2(const void *, const kv_blob *blob)
{
	const mark_payload_v2 *p = kv::payload<mark_payload_v2>(blob);
	std::printf(" --set-xmark 0x%x/0x%x", p->mark, p->mask);
}

int mark_xlate_v2(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const mark_payload_v2 *p = kv::payload<mark_payload_v2>(params->blob);
	uint32_t x = p->mark, m = p->mask;
	kv_xlate_add(xl, "meta mark set ");
	if (m == ALL_ONES)
		kv_xlate_add(xl, "0x%x ", x);
	else if (x == 0)
		kv_xlate_add(xl, "mark and 0x%x ", ~m);
	else if (m == x)
		kv_xlate_add(xl, "mark or 0x%x ", x);
	else if (m == 0)
		kv_xlate_add(xl, "mark xor 0x%x ", x);
	else
		kv_xlate_add(xl, "mark and 0x%x xor 0x%x ", ~m, x);
	return 1;
}

// ---- Revision 2, ARP family (getopt style) --------------------------------------

// scanf's "%x" reading (optional "0x", trailing text ignored), except that
// a number too wide for the 32-bit mark is refused instead of being cut.
bool read_hex_mark(const char *text, uint32_t *value)
{
	const char *digits = text;
	while (std::isspace(static_cast<unsigned char>(*digits)))
		++digits;
	if (*digits == '+' || *digits == '-')
		++digits;
	errno = 0;
	unsigned long long magnitude = std::strtoull(digits, nullptr, 16);
	if (errno == ERANGE || magnitude > ALL_ONES)
		return false;
	unsigned int converted;
	if (std::sscanf(text, "%x", &converted) != 1)
		return false;
	*value = converted;
	return true;
}

int mark_parse_arp(int c, char **, int, uint32_t *flags, const void *, kv_blob **blob)
{
	const char *option;
	switch (c) {
	case ARP_SET_MARK:
		option = "--set-mark";
		break;
	case ARP_AND_MARK:
		option = "--and-mark";
		break;
	case ARP_OR_MARK:
		option = "--or-mark";
		break;
	default:
		return 0;
	}

	uint32_t value;
	if (!read_hex_mark(optarg, &value))
		KV_PARAM_FAIL("Bad mark value `%s'", optarg);
	// One word counts all three options: only one operation per rule.
	if (*flags != 0)
		KV_PARAM_FAIL("MARK: Can't specify %s twice", option);

	mark_payload_v2 *p = kv::payload<mark_payload_v2>(*blob);
	switch (c) {
	case ARP_SET_MARK:
		// Clear every bit before XORing the value in, so the mark is set.
		p->mark = value;
		p->mask = ALL_ONES;
		break;
	case ARP_AND_MARK:
		p->mark = 0;
		p->mask = ~value;
		break;
	case ARP_OR_MARK:
		p->mark = value;
		p->mask = value;
		break;
	}
	*flags = 1;
	return 1;
}

// Print and save of the ARP record write the same option text.
void mark_show_arp(const kv_blob *blob)
{
	const mark_payload_v2 *p = kv::payload<mark_payload_v2>(blob);
	if (p->mark == 0)
		std::printf(" --and-mark %x", ~p->mask);
	else if (p->mark == p->mask)
		std::printf(" --or-mark %x", p->mark);
	else
		std::printf(" --set-mark %x", p->mark);
}

void mark_print_arp(const void *, const kv_blob *blob, int) { mark_show_arp(blob); }
void mark_save_arp(const void *, const kv_blob *blob) { mark_show_arp(blob); }

// ---- Records --------------------------------------------------------------------

kv_target mark_targets[] = {
	KV_TARGET(.name = "MARK", .revision = 0, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_payload_v0),
		  .help = mark_help_a, .print = mark_print_v0, .save = mark_save_v0, .parse = mark_parse_v0,
		  .final_check = mark_check_a, .options = mark_options_v0_v1),
	KV_TARGET(.name = "MARK", .revision = 1, .family = KV_FAMILY_IPV4, KV_PAYLOAD(mark_payload_v1),
		  .help = mark_help_a, .print = mark_print_v1, .save = mark_save_v1, .parse = mark_parse_v1,
		  .final_check = mark_check_a, .options = mark_options_v0_v1, .translate = mark_xlate_v1),
	KV_TARGET(.name = "MARK", .revision = 2, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_payload_v2),
		  .help = mark_help_b, .print = mark_print_v2, .save = mark_save_v2, .parse = mark_parse_v2,
		  .final_check = mark_check_b, .options = mark_options_v2, .translate = mark_xlate_v2),
	KV_TARGET(.name = "MARK", .revision = 2, .family = KV_FAMILY_ARP, KV_PAYLOAD(mark_payload_v2),
		  .help = mark_help_b, .parse_legacy = mark_parse_arp, .print = mark_print_arp, .save = mark_save_arp,
		  .legacy_options = mark_options_arp),
};

} // namespace

KV_PLUGIN_INIT(libkv_MARK_init) { kv::register_records(mark_targets); }
