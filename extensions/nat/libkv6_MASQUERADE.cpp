// IPv6 MASQUERADE target (revision 0): source translation to the address of the outgoing interface.
#include "masquerade.hpp"

namespace {

using nat::ipv6_single_range;

// The IPv6 MASQUERADE record spells out every field instead of using KV_TARGET. Family and both
// payload sizes come from ipv6_single_range, so the whole 40-byte range record is compared. There
// is no init because the IPv6 payload has no range count to set, unlike ipv4_single_range::init.
struct kv_target masquerade_target = {
	.abi_version = KORVAN_ABI_VERSION,
	.next = nullptr,
	.name = "MASQUERADE",
	.kernel_name = nullptr,
	.revision = 0,
	.record_flags = 0,
	.family = ipv6_single_range::family,
	.payload_size = ipv6_single_range::payload_size,
	.compare_size = ipv6_single_range::payload_size,
	.help = nat::masquerade::help,
	.init = nullptr,
	.parse_legacy = nullptr,
	.final_check_legacy = nullptr,
	.print = nat::masquerade::print<ipv6_single_range>,
	.save = nat::masquerade::save<ipv6_single_range>,
	.alias = nullptr,
	.legacy_options = nullptr,
	.parse = nat::masquerade::parse<ipv6_single_range>,
	.final_check = nullptr,
	.options = nat::masquerade::options,
	.translate = nat::masquerade::translate<ipv6_single_range>,
	.user_data_size = 0,
	.host = {},
	.used = 0,
};

} // namespace

KV_PLUGIN_INIT(libkv6_MASQUERADE_init)
{
	// Registers the record with the plain host call, where the other NAT plug-ins use
	// kv::register_records.
	korvan_register_target(&masquerade_target);
}
