// vlan match (bridge rules): 802.1Q tagged frames by VLAN id, user priority
// and encapsulated Ethernet type.  Getopt-style parse; the listing is the
// print form.
#include "bridge_ext.hpp"

namespace {

// vlan_id and vlan_prio are host order and encap network order, so only encap passes through ntohs
// when listed.
struct vlan_payload {
	uint16_t vlan_id; // host order
	uint8_t vlan_prio;
	uint8_t padding;
	uint16_t encap; // network order
	uint8_t bitmask;
	uint8_t invflags;
};
static_assert(sizeof(vlan_payload) == 8);
static_assert(offsetof(vlan_payload, encap) == 4);
static_assert(offsetof(vlan_payload, bitmask) == 6);

// Bit n belongs to option code '1' + n; vlan_parse computes the bit from the code, so '3' gives 1
// << 2, VLAN_ENCAP.
enum : uint8_t { VLAN_ID = 0x01, VLAN_PRIO = 0x02, VLAN_ENCAP = 0x04 };

// Inclusive limits for whole_number: --vlan-id 4095 and --vlan-prio 8 are refused.
constexpr uint64_t MAX_VLAN_ID = 4094;
constexpr uint64_t MAX_VLAN_PRIO = 7;
// Below this an Ethernet type field is a frame length, no type at all.
constexpr uint64_t MIN_ENCAP = 60;

const struct option vlan_options[] = {
	{"vlan-id", required_argument, nullptr, '1'},
	{"vlan-prio", required_argument, nullptr, '2'},
	{"vlan-encap", required_argument, nullptr, '3'},
	{nullptr, 0, nullptr, 0},
};

void vlan_help()
{
	std::printf("vlan options:\n"
		    "--vlan-id [!] id       : vlan-tagged frame identifier, 0,1-4096 (integer)\n"
		    "--vlan-prio [!] prio   : Priority-tagged frame's user priority, 0-7 (integer)\n"
		    "--vlan-encap [!] encap : Encapsulated frame protocol (hexadecimal or name)\n");
}

// Hex first, then a name from the Ethernet type table. The number is read without an upper limit
// so the range test below gives its own message: 0x3B (59) is below MIN_ENCAP, 0x10800 above 16
// bits.
uint16_t parse_encap(const char *text)
{
	uint64_t type;
	if (!kvb::whole_number(text, 16, UINT64_MAX, &type)) {
		const korvan_ethertypeent *e = korvan_getethertypebyname(text);
		if (e == nullptr)
			KV_PARAM_FAIL("Unknown --vlan-encap value ('%s')", text);
		type = static_cast<uint64_t>(e->e_ethertype);
	}
	// An Ethernet type is 16 bits: a wider number is out of range, not cut.
	if (type < MIN_ENCAP || type > 0xffff)
		KV_PARAM_FAIL("Invalid --vlan-encap range ('%s')", text);
	return static_cast<uint16_t>(type);
}

// Codes '1'..'3' only; a bit enters bitmask after its value has been accepted.
int vlan_parse(int c, char **, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	if (c < '1' || c > '3')
		return 0;
	// '1' gives bit 1, '2' bit 2, '3' bit 4.
	const uint8_t test = static_cast<uint8_t>(1u << (c - '1'));
	kvb::take_once(seen, test);
	vlan_payload *p = kv::payload<vlan_payload>(*blob);
	if (invert)
		p->invflags |= test;

	uint64_t v;
	switch (test) {
	case VLAN_ID:
		if (!kvb::whole_number(optarg, 10, MAX_VLAN_ID, &v))
			KV_PARAM_FAIL("Invalid --vlan-id range ('%s')", optarg);
		p->vlan_id = static_cast<uint16_t>(v);
		break;
	case VLAN_PRIO:
		if (!kvb::whole_number(optarg, 10, MAX_VLAN_PRIO, &v))
			KV_PARAM_FAIL("Invalid --vlan-prio range ('%s')", optarg);
		p->vlan_prio = static_cast<uint8_t>(v);
		break;
	case VLAN_ENCAP:
		p->encap = htons(parse_encap(optarg));
		break;
	}
	p->bitmask |= test;
	return 1;
}

// Always id, prio, encap in that order; encap prints as four upper-case hex digits without 0x,
// such as 0800, which parse_encap reads back as hex.
void vlan_print(const void *, const kv_blob *blob, int)
{
	const vlan_payload *p = kv::payload<vlan_payload>(blob);
	if (p->bitmask & VLAN_ID)
		std::printf("--vlan-id %s%d ", kvb::bang(p->invflags & VLAN_ID), p->vlan_id);
	if (p->bitmask & VLAN_PRIO)
		std::printf("--vlan-prio %s%d ", kvb::bang(p->invflags & VLAN_PRIO), p->vlan_prio);
	if (p->bitmask & VLAN_ENCAP)
		std::printf("--vlan-encap %s%4.4X ", kvb::bang(p->invflags & VLAN_ENCAP), ntohs(p->encap));
}

// Same order as print, with encap in lower case after 0x and the negation from xlate_neq before
// each value.
int vlan_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const vlan_payload *p = kv::payload<vlan_payload>(params->blob);
	if (p->bitmask & VLAN_ID)
		kv_xlate_add(xl, "vlan id %s%d ", kv::xlate_neq(p->invflags & VLAN_ID), p->vlan_id);
	if (p->bitmask & VLAN_PRIO)
		kv_xlate_add(xl, "vlan pcp %s%d ", kv::xlate_neq(p->invflags & VLAN_PRIO), p->vlan_prio);
	if (p->bitmask & VLAN_ENCAP)
		kv_xlate_add(xl, "vlan type %s0x%4.4x ", kv::xlate_neq(p->invflags & VLAN_ENCAP), ntohs(p->encap));
	return 1;
}

// No init or final check is given; the parse only ORs bits into bitmask and invflags.
kv_match vlan_match = KV_MATCH(.name = "vlan", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(vlan_payload), .help = vlan_help,
			       .parse_legacy = vlan_parse, .print = vlan_print, .legacy_options = vlan_options,
			       .translate = vlan_translate);

} // namespace

KV_PLUGIN_INIT(libkvb_vlan_init) { kv::register_records(vlan_match); }
