// IPv6 REDIRECT target (revision 0): destination translation to the local machine.
#include "redirect.hpp"

namespace {

using nat::ipv6_single_range;

// The shared REDIRECT callbacks are bound to the IPv6 record. The compare size covers the whole
// record, so two rules match only if flags, addresses and ports all agree.
kv_target redirect_target =
	KV_TARGET(.name = "REDIRECT", .family = ipv6_single_range::family,
		  .payload_size = ipv6_single_range::payload_size, .compare_size = ipv6_single_range::payload_size,
		  .help = nat::redirect::help, .print = nat::redirect::print<ipv6_single_range>,
		  .save = nat::redirect::save<ipv6_single_range>, .parse = nat::redirect::parse<ipv6_single_range>,
		  .options = nat::redirect::options, .translate = nat::redirect::translate<ipv6_single_range>);

} // namespace

KV_PLUGIN_INIT(libkv6_REDIRECT_init) { kv::register_records(redirect_target); }
