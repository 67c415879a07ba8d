// mark_m match (bridge rules): the packet mark against a value under a mask,
// or whether any bit of a mask is set.  Getopt-style parse; the listing is
// the print form.
#include "bridge_ext.hpp"

namespace {

struct mark_m_payload {
	uint64_t mark;
	uint64_t mask;
	uint8_t invert;
	uint8_t bitmask; // one of the tests below
	uint8_t padding[6];
};
static_assert(sizeof(mark_m_payload) == 24);
static_assert(offsetof(mark_m_payload, invert) == 16);

enum : uint8_t {
	TEST_VALUE = 1,   // (mark & mask) == value
	TEST_ANY_BIT = 2, // mark & mask != 0
};
constexpr uint64_t FULL_MASK = 0xffffffffu;

const struct option mark_m_options[] = {
	{"mark", required_argument, nullptr, '1'},
	{nullptr, 0, nullptr, 0},
};

void mark_m_help()
{
	std::printf("mark option:\n"
		    "--mark    [!] [value][/mask]: Match ltmask value (see man page)\n");
}

void mark_m_init(kv_blob *blob)
{
	// Zero, spelled out: the mask's default is applied by the parse.
	mark_m_payload *p = kv::payload<mark_m_payload>(blob);
	p->mark = 0;
	p->mask = 0;
	p->invert = 0;
	p->bitmask = 0;
}

// "value", "value/mask" or "/mask", each number in any C base.
int mark_m_parse(int c, char **, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	if (c != '1')
		return 0;
	mark_m_payload *p = kv::payload<mark_m_payload>(*blob);
	if (invert)
		p->invert = 1;
	char *end = nullptr;
	p->mark = std::strtoul(optarg, &end, 0);
	p->mask = FULL_MASK;
	p->bitmask = TEST_VALUE;
	const bool value_given = end != optarg;
	if (*end == '/') {
		const char *mask_text = end + 1;
		p->mask = std::strtoul(mask_text, &end, 0);
		if (end == mask_text)
			KV_PARAM_FAIL("Bad mark value '%s'", optarg);
		if (!value_given)
			p->bitmask = TEST_ANY_BIT;
	} else if (!value_given) {
		KV_PARAM_FAIL("Bad mark value '%s'", optarg);
	}
	if (*end != '\0')
		KV_PARAM_FAIL("Bad mark value '%s'", optarg);
	*seen |= p->bitmask;
	return 1;
}

void mark_m_final_check(uint32_t seen)
{
	if (seen == 0)
		KV_PARAM_FAIL("You must specify proper arguments");
}

void mark_m_print(const void *, const kv_blob *blob, int)
{
	const mark_m_payload *p = kv::payload<mark_m_payload>(blob);
	std::printf("--mark %s", kvb::bang(p->invert));
	if (p->bitmask == TEST_ANY_BIT)
		std::printf("/0x%lx ", static_cast<unsigned long>(p->mask));
	else if (p->mask != FULL_MASK)
		std::printf("0x%lx/0x%lx ", static_cast<unsigned long>(p->mark), static_cast<unsigned long>(p->mask));
	else
		std::printf("0x%lx ", static_cast<unsigned long>(p->mark));
}

int mark_m_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const mark_m_payload *p = kv::payload<mark_m_payload>(params->blob);
	const unsigned int mark = static_cast<unsigned int>(p->mark), mask = static_cast<unsigned int>(p->mask);
	kv_xlate_add(xl, "meta mark ");
	if (p->bitmask == TEST_ANY_BIT)
		kv_xlate_add(xl, "and 0x%x %s0 ", mask, kv::xlate_neq(!p->invert));
	else if (p->mask == FULL_MASK)
		kv_xlate_add(xl, "%s0x%x ", kv::xlate_neq(p->invert), mark);
	else
		kv_xlate_add(xl, "and 0x%x %s0x%x ", mask, kv::xlate_neq(p->invert), mark);
	return 1;
}

kv_match mark_m_match =
	KV_MATCH(.name = "mark_m", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(mark_m_payload), .help = mark_m_help,
		 .init = mark_m_init, .parse_legacy = mark_m_parse, .final_check_legacy = mark_m_final_check,
		 .print = mark_m_print, .legacy_options = mark_m_options, .translate = mark_m_translate);

} // namespace

KV_PLUGIN_INIT(libkvb_mark_m_init) { kv::register_records(mark_m_match); }
