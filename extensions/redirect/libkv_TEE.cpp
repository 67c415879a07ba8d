// TEE target: sends a copy of the packet to a gateway, optionally through a
// given output interface.  The host stores both options; the records name
// its conversion step itself as their parse.
#include "kv_plugin.hpp"

namespace {

struct tee_payload {
	kv_inet_addr gateway;  // IPv4 in the first 4 bytes, or IPv6
	char out_iface[16];    // NUL-terminated; empty for none
	uint8_t kernel_ref[8]; // the kernel's; never set or compared here
};
static_assert(sizeof(tee_payload) == 40);
static_assert(offsetof(tee_payload, out_iface) == 16);
static_assert(offsetof(tee_payload, kernel_ref) == 32);

enum : uint32_t { ID_GATEWAY = 0, ID_OIF = 1 };

const kv_option_entry tee_options[] = {
	{.name = "gateway",
	 .type = OPT_HOST,
	 .id = ID_GATEWAY,
	 .flags = OPTF_MANDATORY | OPTF_STORE,
	 KV_STORE_AT(tee_payload, gateway)},
	{.name = "oif", .type = OPT_STRING, .id = ID_OIF, .flags = OPTF_STORE, KV_STORE_AT(tee_payload, out_iface)},
	{},
};

void tee_help()
{
	std::printf("TEE target options:\n"
		    "  --gateway IPADDR    Route packet via the gateway given by address\n"
		    "  --oif NAME          Include oif in route calculation\n");
}

template <uint16_t Family> void tee_print(const void *, const kv_blob *blob, int numeric)
{
	const tee_payload *p = kv::payload<tee_payload>(blob);
	std::printf(" TEE gw:%s", kv::address_text(p->gateway, Family, numeric));
	if (p->out_iface[0] != '\0')
		std::printf(" oif=%s", kv::bounded_text(p->out_iface).c_str());
}

template <uint16_t Family> void tee_save(const void *, const kv_blob *blob)
{
	const tee_payload *p = kv::payload<tee_payload>(blob);
	std::printf(" --gateway %s", kv::address_text(p->gateway, Family, 1));
	if (p->out_iface[0] != '\0')
		std::printf(" --oif %s", kv::bounded_text(p->out_iface).c_str());
}

template <uint16_t Family> int tee_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const tee_payload *p = kv::payload<tee_payload>(params->blob);
	kv_xlate_add(xl, "dup to %s", kv::address_text(p->gateway, Family, params->numeric));
	if (p->out_iface[0] != '\0')
		kv_xlate_add(xl, " device %s", kv::bounded_text(p->out_iface).c_str());
	return 1;
}

template <uint16_t Family> constexpr kv_target tee_record()
{
	return KV_TARGET(.name = "TEE", .revision = 1, .family = Family, KV_PAYLOAD_UNTIL(tee_payload, kernel_ref),
			 .help = tee_help, .print = tee_print<Family>, .save = tee_save<Family>,
			 .parse = korvan_option_parse, .options = tee_options, .translate = tee_xlate<Family>);
}

kv_target tee_targets[] = {tee_record<KV_FAMILY_IPV4>(), tee_record<KV_FAMILY_IPV6>()};

} // namespace

KV_PLUGIN_INIT(libkv_TEE_init) { kv::register_records(tee_targets); }
