// TPROXY target: hands the packet to a local socket on the given port (and
// optionally address) without rewriting it, and marks it.
//
// Revision 0 is IPv4 only and keeps a 4-byte address, which the parse copies
// itself; revision 1 (IPv4 and IPv6) keeps a 16-byte address that the host
// stores.  Both keep the mark as (mask, value) - mask first, although the
// option is written value/mask.
#include "kv_plugin.hpp"

namespace {

// ---- Payloads ----------------------------------------------------------------

struct tproxy_payload_v0 {
	uint32_t mark_mask;  // bits of the packet mark to replace
	uint32_t mark_value; // value put into those bits
	uint32_t local_addr; // network order; 0: the address the packet arrived on
	uint16_t local_port; // network order; 0: the packet's original port
	uint8_t padding[2];
};
static_assert(sizeof(tproxy_payload_v0) == 16);
static_assert(offsetof(tproxy_payload_v0, mark_value) == 4);
static_assert(offsetof(tproxy_payload_v0, local_addr) == 8);
static_assert(offsetof(tproxy_payload_v0, local_port) == 12);

struct tproxy_payload_v1 {
	uint32_t mark_mask;
	uint32_t mark_value;
	kv_inet_addr local_addr; // IPv4 in the first 4 bytes, or IPv6
	uint16_t local_port;     // network order
	uint8_t padding[6];
};
static_assert(sizeof(tproxy_payload_v1) == 32);
static_assert(offsetof(tproxy_payload_v1, local_addr) == 8);
static_assert(offsetof(tproxy_payload_v1, local_port) == 24);

// ---- Option tables -------------------------------------------------------------

enum : uint32_t { ID_ON_PORT = 0, ID_ON_IP = 1, ID_TPROXY_MARK = 2 };

const kv_option_entry tproxy_options_v0[] = {
	{.name = "on-port",
	 .type = OPT_PORT,
	 .id = ID_ON_PORT,
	 .flags = OPTF_MANDATORY | OPTF_STORE | OPTF_NETWORK_ORDER,
	 KV_STORE_AT(tproxy_payload_v0, local_port)},
	{.name = "on-ip", .type = OPT_HOST, .id = ID_ON_IP},
	{.name = "tproxy-mark", .type = OPT_MARK_MASK32, .id = ID_TPROXY_MARK},
	{},
};

const kv_option_entry tproxy_options_v1[] = {
	{.name = "on-port",
	 .type = OPT_PORT,
	 .id = ID_ON_PORT,
	 .flags = OPTF_MANDATORY | OPTF_STORE | OPTF_NETWORK_ORDER,
	 KV_STORE_AT(tproxy_payload_v1, local_port)},
	{.name = "on-ip",
	 .type = OPT_HOST,
	 .id = ID_ON_IP,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(tproxy_payload_v1, local_addr)},
	{.name = "tproxy-mark", .type = OPT_MARK_MASK32, .id = ID_TPROXY_MARK},
	{},
};

void tproxy_help()
{
	std::printf("TPROXY target options:\n"
		    "  --on-port port\t\t    Redirect connection to port, or the original port if 0\n"
		    "  --on-ip ip\t\t\t    Optionally redirect to the given IP\n"
		    "  --tproxy-mark value[/mask]\t    Mark packets with the given value/mask\n");
}

// ---- Parse -----------------------------------------------------------------------

// The option call holds value then mask; the payloads hold mask then value.
template <typename Payload> void store_mark(Payload *p, const kv_option_call *call)
{
	p->mark_mask = call->value.mark.mask;
	p->mark_value = call->value.mark.value;
}

void tproxy_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<tproxy_payload_v0 *>(call->payload);
	switch (call->entry->id) {
	case ID_ON_IP:
		p->local_addr = call->value.host.addr.ip; // the 4-byte field holds the address itself
		break;
	case ID_TPROXY_MARK:
		store_mark(p, call);
		break;
	}
}

void tproxy_parse_v1(kv_option_call *call)
{
	korvan_option_parse(call);
	if (call->entry->id == ID_TPROXY_MARK)
		store_mark(static_cast<tproxy_payload_v1 *>(call->payload), call);
}

// ---- Listing -----------------------------------------------------------------------

// What print and save write, whatever the revision: the fields in host order.
struct tproxy_fields {
	kv_inet_addr addr;
	uint16_t family;
	unsigned int port;
	uint32_t mark_value;
	uint32_t mark_mask;
};

tproxy_fields fields_v0(const kv_blob *blob)
{
	const tproxy_payload_v0 *p = kv::payload<tproxy_payload_v0>(blob);
	tproxy_fields f{};
	f.addr.ip = p->local_addr;
	f.family = KV_FAMILY_IPV4;
	f.port = ntohs(p->local_port);
	f.mark_value = p->mark_value;
	f.mark_mask = p->mark_mask;
	return f;
}

template <uint16_t Family> tproxy_fields fields_v1(const kv_blob *blob)
{
	const tproxy_payload_v1 *p = kv::payload<tproxy_payload_v1>(blob);
	return {p->local_addr, Family, ntohs(p->local_port), p->mark_value, p->mark_mask};
}

// The address is always numeric, and an IPv6 address is not bracketed.
template <tproxy_fields (*Fields)(const kv_blob *)> void tproxy_print(const void *, const kv_blob *blob, int)
{
	const tproxy_fields f = Fields(blob);
	std::printf(" TPROXY redirect %s:%u mark 0x%x/0x%x", kv::address_text(f.addr, f.family, 1), f.port,
		    f.mark_value, f.mark_mask);
}

// All three options, always, so that the defaults read back as they are.
template <tproxy_fields (*Fields)(const kv_blob *)> void tproxy_save(const void *, const kv_blob *blob)
{
	const tproxy_fields f = Fields(blob);
	std::printf(" --on-port %u", f.port);
	std::printf(" --on-ip %s", kv::address_text(f.addr, f.family, 1));
	std::printf(" --tproxy-mark 0x%x/0x%x", f.mark_value, f.mark_mask);
}

// ---- Records -----------------------------------------------------------------------

kv_target tproxy_targets[] = {
	KV_TARGET(.name = "TPROXY", .revision = 0, .family = KV_FAMILY_IPV4, KV_PAYLOAD(tproxy_payload_v0),
		  .help = tproxy_help, .print = tproxy_print<fields_v0>, .save = tproxy_save<fields_v0>,
		  .parse = tproxy_parse_v0, .options = tproxy_options_v0),
	KV_TARGET(.name = "TPROXY", .revision = 1, .family = KV_FAMILY_IPV4, KV_PAYLOAD(tproxy_payload_v1),
		  .help = tproxy_help, .print = tproxy_print<fields_v1<KV_FAMILY_IPV4>>,
		  .save = tproxy_save<fields_v1<KV_FAMILY_IPV4>>, .parse = tproxy_parse_v1,
		  .options = tproxy_options_v1),
	KV_TARGET(.name = "TPROXY", .revision = 1, .family = KV_FAMILY_IPV6, KV_PAYLOAD(tproxy_payload_v1),
		  .help = tproxy_help, .print = tproxy_print<fields_v1<KV_FAMILY_IPV6>>,
		  .save = tproxy_save<fields_v1<KV_FAMILY_IPV6>>, .parse = tproxy_parse_v1,
		  .options = tproxy_options_v1),
};

} // namespace

KV_PLUGIN_INIT(libkv_TPROXY_init) { kv::register_records(tproxy_targets); }
