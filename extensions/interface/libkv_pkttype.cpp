// pkttype match: the link-layer packet type (unicast, broadcast, multicast).
#include "kv_plugin.hpp"

namespace {

struct pkttype_payload {
	uint32_t pkttype; // the kernel's packet type: 0 to us, 1 broadcast, 2 multicast, ...
	uint32_t invert;  // 1 = negated
};
static_assert(sizeof(pkttype_payload) == 8);

struct packet_type {
	const char *name;
	uint32_t value;
	const char *help; // null: an alias the help leaves out
};

// Parse takes the first name that equals the argument; output names a
// value by its first row.
const packet_type packet_types[] = {
	{"unicast", 0, "to us"}, {"broadcast", 1, "to all"}, {"multicast", 2, "to group"},
	{"bcast", 1, nullptr},   {"mcast", 2, nullptr},      {"host", 0, nullptr},
};

enum : uint32_t { ID_PKT_TYPE = 0 };

const kv_option_entry pkttype_options[] = {
	{.name = "pkt-type", .type = OPT_STRING, .id = ID_PKT_TYPE, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

void pkttype_help()
{
	std::puts("pkttype match options:\n[!] --pkt-type packettype    match packet type");
	std::puts("Valid packet types:");
	for (const packet_type &t : packet_types)
		if (t.help)
			std::printf("\t%-14s\t\t%s\n", t.name, t.help);
	std::printf("\n");
}

void pkttype_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<pkttype_payload *>(call->payload);
	const packet_type *found = nullptr;
	for (const packet_type &t : packet_types) {
		if (strcasecmp(t.name, call->arg) == 0) {
			found = &t;
			break;
		}
	}
	if (found)
		p->pkttype = found->value;
	else if (!korvan_strtoui(call->arg, nullptr, &p->pkttype, 0, UINT32_MAX))
		// A type without a name is listed as its number; that number reads back.
		KV_PARAM_FAIL("Bad packet type '%s'", call->arg);
	if (call->invert)
		p->invert = 1;
}

// "unicast", "broadcast", "multicast", or the number of any other type.
std::string type_text(uint32_t value)
{
	for (const packet_type &t : packet_types)
		if (t.value == value)
			return t.name;
	return std::to_string(value);
}

void pkttype_print(const void *, const kv_blob *blob, int)
{
	const auto *p = kv::payload<pkttype_payload>(blob);
	std::printf(" PKTTYPE %s= %s", kv::print_bang(p->invert), type_text(p->pkttype).c_str());
}

void pkttype_save(const void *, const kv_blob *blob)
{
	const auto *p = kv::payload<pkttype_payload>(blob);
	std::printf("%s --pkt-type %s", kv::save_bang(p->invert), type_text(p->pkttype).c_str());
}

int pkttype_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const auto *p = kv::payload<pkttype_payload>(params->blob);
	kv_xlate_add(xl, "pkttype%s %s", p->invert ? " !=" : "", type_text(p->pkttype).c_str());
	return 1;
}

kv_match pkttype_match = KV_MATCH(.name = "pkttype", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(pkttype_payload),
				  .help = pkttype_help, .print = pkttype_print, .save = pkttype_save,
				  .parse = pkttype_parse, .options = pkttype_options, .translate = pkttype_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_pkttype_init) { kv::register_records(pkttype_match); }
