// udp match: source and destination port ranges.  Option table; the host
// converts and stores the ranges, the parse only records inversion.
#include "kv_plugin.hpp"

namespace {

// Offsets are pinned by the asserts below; the option table stores port spans straight into these
// fields.
struct udp_payload {
	uint16_t src_port_min;
	uint16_t src_port_max;
	uint16_t dst_port_min;
	uint16_t dst_port_max;
	uint8_t invflags;
	uint8_t padding[7];
};
static_assert(sizeof(udp_payload) == 16);
static_assert(offsetof(udp_payload, invflags) == 8);

enum : uint8_t {
	INV_SRC_PORTS = 0x01,
	INV_DST_PORTS = 0x02,
	// Union of the two inversion bits; print reports any other bit as unknown.
	INV_KNOWN = 0x03,
};

// Both spellings of each port option share its id, so udp_parse needs only one comparison.
enum : uint32_t { ID_SRC_PORTS = 0, ID_DST_PORTS = 1 };

// Each port option has two spellings that share its id.
const kv_option_entry udp_options[] = {
	{.name = "source-port",
	 .type = OPT_PORT_RANGE,
	 .id = ID_SRC_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(udp_payload, src_port_min, src_port_max)},
	{.name = "sport",
	 .type = OPT_PORT_RANGE,
	 .id = ID_SRC_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(udp_payload, src_port_min, src_port_max)},
	{.name = "destination-port",
	 .type = OPT_PORT_RANGE,
	 .id = ID_DST_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(udp_payload, dst_port_min, dst_port_max)},
	{.name = "dport",
	 .type = OPT_PORT_RANGE,
	 .id = ID_DST_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(udp_payload, dst_port_min, dst_port_max)},
	{},
};

void udp_help()
{
	std::printf("udp match options:\n"
		    "[!] --source-port port[:port]\n"
		    " --sport ...\n"
		    "\t\t\t\tmatch source port(s)\n"
		    "[!] --destination-port port[:port]\n"
		    " --dport ...\n"
		    "\t\t\t\tmatch destination port(s)\n");
}

void udp_init(kv_blob *blob)
{
	udp_payload *p = kv::payload<udp_payload>(blob);
	// Options left out keep 0..65535, because the host stores a span only for an option that was
	// given.
	p->src_port_max = 65535;
	p->dst_port_max = 65535;
}

void udp_parse(kv_option_call *call)
{
	// The range is already in the payload after this call; all this function adds is the inversion
	// bit.
	korvan_option_parse(call);
	udp_payload *p = static_cast<udp_payload *>(call->payload);
	if (call->invert)
		p->invflags |= call->entry->id == ID_SRC_PORTS ? INV_SRC_PORTS : INV_DST_PORTS;
}

void udp_print(const void *, const kv_blob *blob, int numeric)
{
	const udp_payload *p = kv::payload<udp_payload>(blob);
	std::printf(" udp");
	kv::print_ports("spt", p->src_port_min, p->src_port_max, p->invflags & INV_SRC_PORTS, numeric, "udp");
	kv::print_ports("dpt", p->dst_port_min, p->dst_port_max, p->invflags & INV_DST_PORTS, numeric, "udp");
	// udp_parse sets only known bits, so any other bit comes from a blob built elsewhere and is
	// shown rather than dropped.
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void udp_save(const void *, const kv_blob *blob)
{
	const udp_payload *p = kv::payload<udp_payload>(blob);
	// Source is written before destination, as in print; kv::save_ports decides whether a range is
	// written.
	kv::save_ports("--sport", p->src_port_min, p->src_port_max, p->invflags & INV_SRC_PORTS);
	kv::save_ports("--dport", p->dst_port_min, p->dst_port_max, p->invflags & INV_DST_PORTS);
}

int udp_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const udp_payload *p = kv::payload<udp_payload>(params->blob);
	// written decides whether a blank goes before the dport clause. The second result is not kept
	// because nothing follows it, and the function always returns 1.
	bool written =
		kv::xlate_ports(xl, "", "udp sport", p->src_port_min, p->src_port_max, p->invflags & INV_SRC_PORTS);
	kv::xlate_ports(xl, written ? " " : "", "udp dport", p->dst_port_min, p->dst_port_max,
			p->invflags & INV_DST_PORTS);
	return 1;
}

// Option-table hooks: the host parses through udp_options and then calls udp_parse for each
// option.
kv_match udp_match = KV_MATCH(.name = "udp", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(udp_payload), .help = udp_help,
			      .init = udp_init, .print = udp_print, .save = udp_save, .parse = udp_parse,
			      .options = udp_options, .translate = udp_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_udp_init) { kv::register_records(udp_match); }
