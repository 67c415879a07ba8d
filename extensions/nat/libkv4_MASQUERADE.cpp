// IPv4 MASQUERADE target (revision 0): source translation to the address of the outgoing interface.
#include "masquerade.hpp"

namespace {

using nat::ipv4_single_range;

// Wires the shared masquerade callbacks, instantiated for ipv4_single_range, into one record; its
// compare size equals the payload size, so every byte of the payload takes part when rules are
// compared.
kv_target masquerade_target =
	KV_TARGET(.name = "MASQUERADE", .family = ipv4_single_range::family,
		  .payload_size = ipv4_single_range::payload_size, .compare_size = ipv4_single_range::payload_size,
		  .help = nat::masquerade::help, .init = ipv4_single_range::init,
		  .print = nat::masquerade::print<ipv4_single_range>, .save = nat::masquerade::save<ipv4_single_range>,
		  .parse = nat::masquerade::parse<ipv4_single_range>, .options = nat::masquerade::options,
		  .translate = nat::masquerade::translate<ipv4_single_range>);

} // namespace

// Registers the IPv4 MASQUERADE target.
KV_PLUGIN_INIT(libkv4_MASQUERADE_init) { kv::register_records(masquerade_target); }
