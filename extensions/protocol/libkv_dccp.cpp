// dccp match: source and destination port ranges, the packet type and a
// DCCP option that must be present.  Option table; a "present" word records
// which tests were asked for, and listing follows it.
#include "proto_match.hpp"

namespace {

// The payload is 16 bytes, with present at 8, typemask at 12 and option at 14, pinned by the
// asserts below.
struct dccp_payload {
	uint16_t dst_port_min;
	uint16_t dst_port_max;
	uint16_t src_port_min;
	uint16_t src_port_max;
	uint16_t present;
	uint16_t invflags;
	uint16_t typemask; // bit n: packet type n
	uint8_t option;
	uint8_t padding[1];
};
static_assert(sizeof(dccp_payload) == 16);
static_assert(offsetof(dccp_payload, present) == 8);
static_assert(offsetof(dccp_payload, typemask) == 12);
static_assert(offsetof(dccp_payload, option) == 14);

// Bits of present and invflags.
enum : uint16_t {
	TEST_SRC_PORTS = 0x01,
	TEST_DST_PORTS = 0x02,
	TEST_TYPES = 0x04,
	TEST_OPTION = 0x08,
};

// source-port and sport share one id, as do destination-port and dport, so either spelling sets
// the same test.
enum : uint32_t { ID_SRC_PORTS = 0, ID_DST_PORTS = 1, ID_TYPES = 2, ID_OPTION = 3 };

// Packet type n is bit n; INVALID (bit 10) stands for the types 10 to 15.
struct dccp_type_name {
	const char *name;
	const char *xlate;
};
// Each row's index is its type number, so the order must stay REQUEST=0 through SYNCACK=9, with
// INVALID=10. xlate holds the translation spelling.
const dccp_type_name dccp_types[] = {
	{"REQUEST", "request"}, {"RESPONSE", "response"}, {"DATA", "data"},     {"ACK", "ack"},
	{"DATAACK", "dataack"}, {"CLOSEREQ", "closereq"}, {"CLOSE", "close"},   {"RESET", "reset"},
	{"SYNC", "sync"},       {"SYNCACK", "syncack"},   {"INVALID", "10-15"},
};
constexpr unsigned int TYPE_INVALID_BIT = 10;
constexpr uint16_t TYPE_INVALID = 1u << TYPE_INVALID_BIT;
// TYPES_ABOVE_INVALID covers bits 11 to 15, and TYPES_NAMED covers bits 0 to 10.
constexpr uint16_t TYPES_ABOVE_INVALID = 0xF800;
constexpr uint16_t TYPES_NAMED = 0x07FF;

// Port ranges and the option number are stored straight into the payload, and the option must lie
// in 1..255. dccp-types is parsed by hand into typemask.
const kv_option_entry dccp_options[] = {
	{.name = "source-port",
	 .type = OPT_PORT_RANGE,
	 .id = ID_SRC_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(dccp_payload, src_port_min, src_port_max)},
	{.name = "sport",
	 .type = OPT_PORT_RANGE,
	 .id = ID_SRC_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(dccp_payload, src_port_min, src_port_max)},
	{.name = "destination-port",
	 .type = OPT_PORT_RANGE,
	 .id = ID_DST_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(dccp_payload, dst_port_min, dst_port_max)},
	{.name = "dport",
	 .type = OPT_PORT_RANGE,
	 .id = ID_DST_PORTS,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(dccp_payload, dst_port_min, dst_port_max)},
	{.name = "dccp-types", .type = OPT_STRING, .id = ID_TYPES, .flags = OPTF_INVERT},
	{.name = "dccp-option",
	 .type = OPT_UINT8,
	 .id = ID_OPTION,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(dccp_payload, option),
	 .min = 1,
	 .max = 255},
	{},
};

void dccp_help()
{
	std::printf(
		"dccp match options\n"
		"[!] --source-port port[:port]                          match source port(s)\n"
		" --sport ...\n"
		"[!] --destination-port port[:port]                     match destination port(s)\n"
		" --dport ...\n"
		"[!] --dccp-types type[,...]                            match when packet is one of the given types\n"
		"[!] --dccp-option option                               match if option (by number!) is set\n");
}

// Each list word is looked up case-insensitively by its position in dccp_types, which gives its
// bit. An unknown word fails the option.
uint16_t parse_types(const char *list)
{
	uint16_t mask = 0;
	for (const std::string &word : kv_proto::list_elements(list)) {
		unsigned int bit = 0;
		while (bit < std::size(dccp_types) && strcasecmp(dccp_types[bit].name, word.c_str()) != 0)
			++bit;
		if (bit == std::size(dccp_types))
			KV_PARAM_FAIL("Unknown DCCP type `%s'", word.c_str());
		mask |= static_cast<uint16_t>(1u << bit);
	}
	// INVALID also sets bits 11 to 15, so "INVALID" gives 0x0400 | 0xF800 = 0xFC00. By contrast,
	// "REQUEST,ACK" gives 0x0009.
	if (mask & TYPE_INVALID)
		mask |= TYPES_ABOVE_INVALID;
	return mask;
}

void dccp_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	dccp_payload *p = static_cast<dccp_payload *>(call->payload);
	// Each id maps to one test bit, used for both present and invflags, so no separate invert
	// table is needed.
	uint16_t test = 0;
	switch (call->entry->id) {
	case ID_SRC_PORTS:
		test = TEST_SRC_PORTS;
		break;
	case ID_DST_PORTS:
		test = TEST_DST_PORTS;
		break;
	case ID_TYPES:
		test = TEST_TYPES;
		// The mask is replaced each time, not merged.
		p->typemask = parse_types(call->arg);
		break;
	case ID_OPTION:
		test = TEST_OPTION;
		break;
	}
	p->present |= test;
	if (call->invert)
		p->invflags |= test;
}

// Type names (or, with numeric, numbers) of the set bits, lowest first.
// By name the list ends at INVALID, which stands for the types above it.
void print_types(uint16_t typemask, int numeric)
{
	const char *sep = "";
	for (unsigned int bit = 0; bit < 16; ++bit) {
		// By name the loop stops after bit 10, so bits 11 to 15 appear only through INVALID.
		// Numeric output lists them all; for example, 0xFC00 prints "10,11,12,13,14,15".
		if (!numeric && bit > TYPE_INVALID_BIT)
			break;
		if (!(typemask & (1u << bit)))
			continue;
		if (numeric)
			std::printf("%s%u", sep, bit);
		else
			std::printf("%s%s", sep, dccp_types[bit].name);
		sep = ",";
	}
}

void dccp_print(const void *, const kv_blob *blob, int numeric)
{
	const dccp_payload *p = kv::payload<dccp_payload>(blob);
	std::printf(" dccp");
	if (p->present & TEST_SRC_PORTS)
		kv::print_ports("spt", p->src_port_min, p->src_port_max, p->invflags & TEST_SRC_PORTS, numeric, "dccp");
	if (p->present & TEST_DST_PORTS)
		kv::print_ports("dpt", p->dst_port_min, p->dst_port_max, p->invflags & TEST_DST_PORTS, numeric, "dccp");
	if (p->present & TEST_TYPES) {
		std::printf("%s ", p->invflags & TEST_TYPES ? " !" : "");
		print_types(p->typemask, numeric);
	}
	// The option is shown only when it is non-zero or inverted.
	if ((p->present & TEST_OPTION) && (p->option != 0 || (p->invflags & TEST_OPTION)))
		std::printf(" option=%s%u", kv::print_bang(p->invflags & TEST_OPTION), p->option);
}

void dccp_save(const void *, const kv_blob *blob)
{
	const dccp_payload *p = kv::payload<dccp_payload>(blob);
	if (p->present & TEST_SRC_PORTS)
		std::printf("%s --sport %s", kv::save_bang(p->invflags & TEST_SRC_PORTS),
			    kv::port_range_text(p->src_port_min, p->src_port_max, ':').c_str());
	if (p->present & TEST_DST_PORTS)
		std::printf("%s --dport %s", kv::save_bang(p->invflags & TEST_DST_PORTS),
			    kv::port_range_text(p->dst_port_min, p->dst_port_max, ':').c_str());
	if (p->present & TEST_TYPES) {
		std::printf("%s --dccp-types ", kv::save_bang(p->invflags & TEST_TYPES));
		// Save always uses names, so a mask built from INVALID reads back to the same bits.
		print_types(p->typemask, 0);
	}
	if (p->present & TEST_OPTION)
		std::printf("%s --dccp-option %u", kv::save_bang(p->invflags & TEST_OPTION), p->option);
}

void xlate_types(kv_xlate_buffer *xl, uint16_t typemask)
{
	// Bits above INVALID fold into the INVALID bit, so 0xFC00 becomes 0x0400.
	if (typemask & TYPES_ABOVE_INVALID)
		typemask = (typemask & TYPES_NAMED) | TYPE_INVALID;
	// x & (x - 1) clears the lowest set bit, so set is true only for two or more types. For
	// example, 0x0009 gives "{request, ack}", while 0x0400 gives a plain "10-15".
	const bool set = (typemask & (typemask - 1)) != 0;
	std::string names;
	for (unsigned int bit = 0; bit <= TYPE_INVALID_BIT; ++bit) {
		if (!(typemask & (1u << bit)))
			continue;
		if (!names.empty())
			names += ", ";
		names += dccp_types[bit].xlate;
	}
	kv_xlate_add(xl, set ? "{%s}" : "%s", names.c_str());
}

int dccp_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const dccp_payload *p = kv::payload<dccp_payload>(params->blob);
	const char *sep = "";
	// Ports here use port_range_text's default separator, not the ':' that save passes.
	if (p->present & TEST_SRC_PORTS) {
		kv_xlate_add(xl, "dccp sport%s %s", p->invflags & TEST_SRC_PORTS ? " !=" : "",
			     kv::port_range_text(p->src_port_min, p->src_port_max).c_str());
		sep = " ";
	}
	if (p->present & TEST_DST_PORTS) {
		kv_xlate_add(xl, "%sdccp dport%s %s", sep, p->invflags & TEST_DST_PORTS ? " !=" : "",
			     kv::port_range_text(p->dst_port_min, p->dst_port_max).c_str());
		sep = " ";
	}
	// An empty mask writes no type test.
	if ((p->present & TEST_TYPES) && p->typemask != 0) {
		kv_xlate_add(xl, "%sdccp type%s ", sep, p->invflags & TEST_TYPES ? " !=" : "");
		xlate_types(xl, p->typemask);
	}
	return (p->present & TEST_OPTION) ? 0 : 1; // an option test has no translation
}

// .family is KV_FAMILY_UNSPEC here, not KV_FAMILY_IPV6.
kv_match dccp_match = KV_MATCH(.name = "dccp", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(dccp_payload), .help = dccp_help,
			       .print = dccp_print, .save = dccp_save, .parse = dccp_parse, .options = dccp_options,
			       .translate = dccp_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_dccp_init) { kv::register_records(dccp_match); }
