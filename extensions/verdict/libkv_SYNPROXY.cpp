// SYNPROXY target: answers TCP connection requests for a server, announcing
// the TCP options given.  Each option sets a bit of synproxy_options; the
// window scale and MSS also carry a value.
#include "kv_plugin.hpp"

namespace {

struct synproxy_payload {
	uint8_t synproxy_options;
	uint8_t wscale;
	uint16_t mss; // host order
	uint8_t padding[4];
};
static_assert(sizeof(synproxy_payload) == 8);
static_assert(offsetof(synproxy_payload, wscale) == 1);
static_assert(offsetof(synproxy_payload, mss) == 2);

enum : uint8_t {
	SYNPROXY_MSS = 0x01,
	SYNPROXY_WSCALE = 0x02,
	SYNPROXY_SACK_PERM = 0x04,
	SYNPROXY_TIMESTAMP = 0x08,
	SYNPROXY_ECN = 0x10,
};

enum : uint32_t { ID_SACK_PERM = 0, ID_TIMESTAMP = 1, ID_WSCALE = 2, ID_MSS = 3, ID_ECN = 4 };

// The values are held to their fields' widths: a larger number would be cut
// to an unrelated one (a window scale of 300 to 44).
const kv_option_entry synproxy_options[] = {
	{.name = "sack-perm", .type = OPT_NONE, .id = ID_SACK_PERM},
	{.name = "timestamp", .type = OPT_NONE, .id = ID_TIMESTAMP},
	{.name = "wscale", .type = OPT_UINT32, .id = ID_WSCALE, .max = UINT8_MAX},
	{.name = "mss", .type = OPT_UINT32, .id = ID_MSS, .max = UINT16_MAX},
	{.name = "ecn", .type = OPT_NONE, .id = ID_ECN},
	{},
};

// Each announced option with its word, in the order every listing writes
// them; value is null for an option without one.
struct synproxy_item {
	uint32_t id;
	uint8_t flag;
	const char *word;
	unsigned int (*value)(const synproxy_payload *);
};

const synproxy_item synproxy_items[] = {
	{ID_SACK_PERM, SYNPROXY_SACK_PERM, "sack-perm", nullptr},
	{ID_TIMESTAMP, SYNPROXY_TIMESTAMP, "timestamp", nullptr},
	{ID_WSCALE, SYNPROXY_WSCALE, "wscale", [](const synproxy_payload *p) -> unsigned int { return p->wscale; }},
	{ID_MSS, SYNPROXY_MSS, "mss", [](const synproxy_payload *p) -> unsigned int { return p->mss; }},
	{ID_ECN, SYNPROXY_ECN, "ecn", nullptr},
};

void synproxy_help()
{
	std::printf("SYNPROXY target options:\n"
		    "  --sack-perm                        Set SACK_PERM\n"
		    "  --timestamp                        Set TIMESTAMP\n"
		    "  --wscale value                     Set window scaling factor\n"
		    "  --mss value                        Set MSS value\n"
		    "  --ecn                              Set ECN\n");
}

void synproxy_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<synproxy_payload *>(call->payload);
	for (const synproxy_item &item : synproxy_items)
		if (item.id == call->entry->id)
			p->synproxy_options |= item.flag;
	if (call->entry->id == ID_WSCALE)
		p->wscale = static_cast<uint8_t>(call->value.u32);
	else if (call->entry->id == ID_MSS)
		p->mss = static_cast<uint16_t>(call->value.u32);
}

// Any combination, none included, is a valid SYNPROXY.
void synproxy_check(kv_final_check_call *) {}

void synproxy_print(const void *, const kv_blob *blob, int)
{
	const synproxy_payload *p = kv::payload<synproxy_payload>(blob);
	std::printf(" SYNPROXY ");
	for (const synproxy_item &item : synproxy_items) {
		if (!(p->synproxy_options & item.flag))
			continue;
		if (item.value)
			std::printf("%s %u ", item.word, item.value(p));
		else
			std::printf("%s ", item.word);
	}
}

void synproxy_save(const void *, const kv_blob *blob)
{
	const synproxy_payload *p = kv::payload<synproxy_payload>(blob);
	for (const synproxy_item &item : synproxy_items) {
		if (!(p->synproxy_options & item.flag))
			continue;
		if (item.value)
			std::printf(" --%s %u", item.word, item.value(p));
		else
			std::printf(" --%s", item.word);
	}
}

int synproxy_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const synproxy_payload *p = kv::payload<synproxy_payload>(params->blob);
	kv_xlate_add(xl, "synproxy ");
	for (const synproxy_item &item : synproxy_items) {
		if (!(p->synproxy_options & item.flag))
			continue;
		if (item.value)
			kv_xlate_add(xl, "%s %u ", item.word, item.value(p));
		else
			kv_xlate_add(xl, "%s ", item.word);
	}
	return 1;
}

kv_target synproxy_target =
	KV_TARGET(.name = "SYNPROXY", .revision = 0, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(synproxy_payload),
		  .help = synproxy_help, .print = synproxy_print, .save = synproxy_save, .parse = synproxy_parse,
		  .final_check = synproxy_check, .options = synproxy_options, .translate = synproxy_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_SYNPROXY_init) { kv::register_records(synproxy_target); }
