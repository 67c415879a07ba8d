// IPv6 REDIRECT target (revision 0): destination translation to the local machine.
#include "redirect.hpp"

namespace {

using nat::ipv6_single_range;

struct kv_target redirect_target = {
	.abi_version = KORVAN_ABI_VERSION,
	.next = nullptr,
	.name = "REDIRECT",
	.kernel_name = nullptr,
	.revision = 0,
	.record_flags = 0,
	.family = ipv6_single_range::family,
	.payload_size = ipv6_single_range::payload_size,
	.compare_size = ipv6_single_range::payload_size,
	.help = nat::redirect::help,
	.init = nullptr,
	.parse_legacy = nullptr,
	.final_check_legacy = nullptr,
	.print = nat::redirect::print<ipv6_single_range>,
	.save = nat::redirect::save<ipv6_single_range>,
	.alias = nullptr,
	.legacy_options = nullptr,
	.parse = nat::redirect::parse<ipv6_single_range>,
	.final_check = nullptr,
	.options = nat::redirect::options,
	.translate = nat::redirect::translate<ipv6_single_range>,
	.user_data_size = 0,
	.host = {},
	.used = 0,
};

} // namespace

KV_PLUGIN_INIT(libkv6_REDIRECT_init)
{
	korvan_register_target(&redirect_target);
}
