// IPv4 REDIRECT target (revision 0): destination translation to the local machine.
#include "redirect.hpp"

namespace {

using nat::ipv4_single_range;

// Wires the shared redirect callbacks, instantiated for ipv4_single_range, into one record; its
// compare size equals the payload size, so the whole payload takes part when rules are compared.
kv_target redirect_target =
	KV_TARGET(.name = "REDIRECT", .family = ipv4_single_range::family,
		  .payload_size = ipv4_single_range::payload_size, .compare_size = ipv4_single_range::payload_size,
		  .help = nat::redirect::help, .init = ipv4_single_range::init,
		  .print = nat::redirect::print<ipv4_single_range>, .save = nat::redirect::save<ipv4_single_range>,
		  .parse = nat::redirect::parse<ipv4_single_range>, .options = nat::redirect::options,
		  .translate = nat::redirect::translate<ipv4_single_range>);

} // namespace

// Registers the IPv4 REDIRECT target.
KV_PLUGIN_INIT(libkv4_REDIRECT_init) { kv::register_records(redirect_target); }
