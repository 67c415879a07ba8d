// realm match (IPv4): the routing realm as value and mask, with realm names
// from the system's realm name file.
#include "name_map.hpp"

namespace {

constexpr const char REALM_FILE[] = "/etc/iproute2/rt_realms";

// Loaded with the plug-in; null without a usable file (numbers only).
const korvan_lmap *realm_names = nullptr;

// The kernel's 16-byte payload: realm value and mask, then the negation flag; the seven padding
// bytes bring the size to the multiple of 8 that kv::payload_size requires, and KV_PAYLOAD has all
// 16 bytes compared.
struct realm_payload {
	uint32_t id;
	uint32_t mask;
	uint8_t invert; // 1 = negated
	uint8_t padding[7];
};
static_assert(sizeof(realm_payload) == 16);
static_assert(offsetof(realm_payload, invert) == 8);

enum : uint32_t { ID_REALM = 0 };

const kv_option_entry realm_options[] = {
	{.name = "realm", .type = OPT_STRING, .id = ID_REALM, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

void realm_help()
{
	std::puts("realm match options:\n"
		  "[!] --realm value[/mask]\n"
		  "\t\t\t\tMatch realm");
}

// Reads "value[/mask]" through korvan_parse_val_mask, which is handed the realm names when the
// file loaded and null otherwise; invert is only ever set to 1 here, never cleared.
void realm_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<realm_payload *>(call->payload);
	unsigned int id, mask;
	korvan_parse_val_mask(call, &id, &mask, realm_names);
	p->id = id;
	p->mask = mask;
	if (call->invert)
		p->invert = 1;
}

// Shared by print and save, which differ only in the option word and the name table; both put " !"
// before the option, so a negated print reads " ! realm" rather than "!" before the value.
void show(const realm_payload *p, const char *option, const korvan_lmap *names)
{
	std::printf("%s %s", kv::save_bang(p->invert), option);
	korvan_print_val_mask(p->id, p->mask, names);
}

void realm_print(const void *, const kv_blob *blob, int numeric)
{
	show(kv::payload<realm_payload>(blob), "realm", numeric ? nullptr : realm_names);
}

void realm_save(const void *, const kv_blob *blob) { show(kv::payload<realm_payload>(blob), "--realm", realm_names); }

// Translation always reports success: "rtclassid " followed by what xlate_value_mask writes for
// the value, mask and negation.
int realm_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const auto *p = kv::payload<realm_payload>(params->blob);
	kv_xlate_add(xl, "rtclassid ");
	xlate_value_mask(xl, p->id, p->mask, p->invert, realm_names);
	return 1;
}

kv_match realm_match = KV_MATCH(.name = "realm", .family = KV_FAMILY_IPV4, KV_PAYLOAD(realm_payload),
				.help = realm_help, .print = realm_print, .save = realm_save, .parse = realm_parse,
				.options = realm_options, .translate = realm_xlate);

} // namespace

// The realm names are loaded first, so the table is in place before the record is registered.
KV_PLUGIN_INIT(libkv4_realm_init)
{
	realm_names = load_name_map(REALM_FILE);
	kv::register_records(realm_match);
}
