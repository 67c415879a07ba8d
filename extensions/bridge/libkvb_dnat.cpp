// dnat target (bridge rules): replaces the frame's destination MAC address,
// then gives a verdict.  Getopt-style parse; the listing is the print form.
#include "bridge_nat.hpp"

namespace {

using kvb::nat_payload;

// The option codes are characters, and the seen bits are separate values, one per option.
enum : int { OPT_TO_DESTINATION = '1', OPT_TARGET = '2' };
enum : uint32_t { SEEN_TO_DESTINATION = 0x01, SEEN_TARGET = 0x02 };

const struct option dnat_options[] = {
	{"to-destination", required_argument, nullptr, OPT_TO_DESTINATION},
	{"to-dst", required_argument, nullptr, OPT_TO_DESTINATION},
	{"dnat-target", required_argument, nullptr, OPT_TARGET},
	{nullptr, 0, nullptr, 0},
};

void dnat_help()
{
	std::printf("dnat options:\n"
		    " --to-dst address       : MAC address to map destination to\n"
		    " --dnat-target target   : ACCEPT, DROP, RETURN or CONTINUE\n");
}

// The invert argument is ignored, so a '!' before either option has no effect. Each option may be
// given once. Any other code returns 0 so other extensions can claim it.
int dnat_parse(int c, char **, int, uint32_t *seen, const void *, kv_blob **blob)
{
	nat_payload *p = kv::payload<nat_payload>(*blob);
	switch (c) {
	case OPT_TO_DESTINATION:
		kvb::take_once(seen, SEEN_TO_DESTINATION);
		kvb::parse_nat_mac(optarg, p->mac, "Problem with specified --to-destination mac");
		return 1;
	case OPT_TARGET: {
		kvb::take_once(seen, SEEN_TARGET);
		const kvb::Verdict *v = kvb::verdict_by_name(optarg);
		if (v == nullptr)
			KV_PARAM_FAIL("Illegal --dnat-target target");
		p->target = v->value; // the whole word is the verdict
		return 1;
	}
	default:
		return 0;
	}
}

// Both options are always printed, so the listing reads back as a full rule even if only one was
// given.
void dnat_print(const void *, const kv_blob *blob, int)
{
	const nat_payload *p = kv::payload<nat_payload>(blob);
	std::printf("--to-dst ");
	korvan_print_mac(p->mac);
	std::printf(" --dnat-target %s", kvb::verdict_text(p->target).c_str());
}

// Emits "ether daddr set <mac> <verdict> ", using the shared nat helpers for the text of each
// part. It always reports success.
int dnat_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const nat_payload *p = kv::payload<nat_payload>(params->blob);
	kv_xlate_add(xl, "ether daddr set %s %s ", kvb::nat_mac_text(p->mac), kvb::verdict_xlate(p->target));
	return 1;
}

// init and the final check come from the shared nat helpers rather than from this file.
kv_target dnat_target =
	KV_TARGET(.name = "dnat", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(nat_payload), .help = dnat_help,
		  .init = kvb::nat_init, .parse_legacy = dnat_parse, .final_check_legacy = kvb::nat_final_check,
		  .print = dnat_print, .legacy_options = dnat_options, .translate = dnat_translate);

} // namespace

KV_PLUGIN_INIT(libkvb_dnat_init) { kv::register_records(dnat_target); }
