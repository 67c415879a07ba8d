// snat target (bridge rules): replaces the frame's source MAC address, and
// with --snat-arp the sender address inside ARP messages too, then gives a
// verdict.  Getopt-style parse; the listing is the print form.
#include "bridge_nat.hpp"

namespace {

using kvb::nat_payload;

// Clear in the target word when ARP sender addresses are rewritten too.
constexpr int32_t NO_ARP_REWRITE = 0x10;

enum : int { OPT_TO_SOURCE = '1', OPT_TARGET = '2', OPT_ARP = '3' };
enum : uint32_t { SEEN_TO_SOURCE = 0x01, SEEN_TARGET = 0x02, SEEN_ARP = 0x04 };

const struct option snat_options[] = {
	{"to-source", required_argument, nullptr, OPT_TO_SOURCE},
	{"to-src", required_argument, nullptr, OPT_TO_SOURCE},
	{"snat-target", required_argument, nullptr, OPT_TARGET},
	{"snat-arp", no_argument, nullptr, OPT_ARP},
	{nullptr, 0, nullptr, 0},
};

void snat_help()
{
	std::printf("snat options:\n"
		    " --to-src address       : MAC address to map source to\n"
		    " --snat-target target   : ACCEPT, DROP, RETURN or CONTINUE\n"
		    " --snat-arp             : also change src address in arp msg\n");
}

int snat_parse(int c, char **, int, uint32_t *seen, const void *, kv_blob **blob)
{
	nat_payload *p = kv::payload<nat_payload>(*blob);
	switch (c) {
	case OPT_TO_SOURCE:
		kvb::take_once(seen, SEEN_TO_SOURCE);
		kvb::parse_nat_mac(optarg, p->mac, "Problem with specified --to-source mac");
		return 1;
	case OPT_TARGET: {
		kvb::take_once(seen, SEEN_TARGET);
		const kvb::Verdict *v = kvb::verdict_by_name(optarg);
		if (v == nullptr)
			KV_PARAM_FAIL("Illegal --snat-target target");
		p->target = kvb::with_verdict(p->target, v->value);
		return 1;
	}
	case OPT_ARP:
		kvb::take_once(seen, SEEN_ARP);
		p->target ^= NO_ARP_REWRITE;
		return 1;
	default:
		return 0;
	}
}

void snat_print(const void *, const kv_blob *blob, int)
{
	const nat_payload *p = kv::payload<nat_payload>(blob);
	std::printf("--to-src ");
	korvan_print_mac(p->mac);
	if (!(p->target & NO_ARP_REWRITE))
		std::printf(" --snat-arp");
	std::printf(" --snat-target %s", kvb::verdict_text(kvb::verdict_of(p->target)).c_str());
}

int snat_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const nat_payload *p = kv::payload<nat_payload>(params->blob);
	kv_xlate_add(xl, "ether saddr set %s ", kvb::nat_mac_text(p->mac));
	if (!(p->target & NO_ARP_REWRITE))
		return 0; // the ARP rewrite has no translation
	kv_xlate_add(xl, "%s ", kvb::verdict_xlate(kvb::verdict_of(p->target)));
	return 1;
}

kv_target snat_target =
	KV_TARGET(.name = "snat", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(nat_payload), .help = snat_help,
		  .init = kvb::nat_init, .parse_legacy = snat_parse, .final_check_legacy = kvb::nat_final_check,
		  .print = snat_print, .legacy_options = snat_options, .translate = snat_translate);

} // namespace

KV_PLUGIN_INIT(libkvb_snat_init) { kv::register_records(snat_target); }
