// devgroup match: the device group of the incoming and/or outgoing device,
// as value and mask, with group names from the system's group name file.
#include "name_map.hpp"

namespace {

constexpr const char GROUP_FILE[] = "/etc/iproute2/group";

// Loaded with the plug-in; null without a usable file (numbers only).
const korvan_lmap *group_names = nullptr;

// Two bits per direction: the given bit marks that the direction's group and mask fields hold a
// value, the inverted bit that its test is negated.
enum : uint32_t {
	DEVGROUP_SRC = 0x1,
	DEVGROUP_SRC_INV = 0x2,
	DEVGROUP_DST = 0x4,
	DEVGROUP_DST_INV = 0x8,
};

// Five 32-bit fields make 20 bytes; four bytes of padding round the payload to 24, the multiple of
// 8 that kv::payload_size insists on.
struct devgroup_payload {
	uint32_t flags; // DEVGROUP_*
	uint32_t src_group;
	uint32_t src_mask;
	uint32_t dst_group;
	uint32_t dst_mask;
	uint8_t padding[4];
};
static_assert(sizeof(devgroup_payload) == 24);
static_assert(offsetof(devgroup_payload, dst_mask) == 16);

// The option ids double as indexes into directions, so src-group must stay 0 and dst-group 1.
enum : uint32_t { ID_SRC_GROUP = 0, ID_DST_GROUP = 1 };

const kv_option_entry devgroup_options[] = {
	{.name = "src-group", .type = OPT_STRING, .id = ID_SRC_GROUP, .flags = OPTF_INVERT},
	{.name = "dst-group", .type = OPT_STRING, .id = ID_DST_GROUP, .flags = OPTF_INVERT},
	{},
};

// One direction: its flags, fields and words.
struct direction {
	uint32_t given;
	uint32_t inverted;
	// Member pointers let parse, show and translate handle both directions with one code path
	// instead of one branch per direction.
	uint32_t devgroup_payload::*group;
	uint32_t devgroup_payload::*mask;
	const char *option; // after the print or save prefix
	const char *xlate;
};
const direction directions[] = {
	{DEVGROUP_SRC, DEVGROUP_SRC_INV, &devgroup_payload::src_group, &devgroup_payload::src_mask, "src-group",
	 "iifgroup "},
	{DEVGROUP_DST, DEVGROUP_DST_INV, &devgroup_payload::dst_group, &devgroup_payload::dst_mask, "dst-group",
	 "oifgroup "},
};

void devgroup_help()
{
	std::puts("devgroup match options:\n"
		  "[!] --src-group value[/mask]\tMatch device group of incoming device\n"
		  "[!] --dst-group value[/mask]\tMatch device group of outgoing device");
}

// A negated dst-group with value 5 and mask 15 picks directions[1], stores dst_group 5 and
// dst_mask 15, and adds 0x4 | 0x8 to flags; a src-group in the same rule only adds its own bits.
void devgroup_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<devgroup_payload *>(call->payload);
	const direction &d = directions[call->entry->id];
	unsigned int value, mask;
	korvan_parse_val_mask(call, &value, &mask, group_names);
	p->*d.group = value;
	p->*d.mask = mask;
	p->flags |= d.given;
	if (call->invert)
		p->flags |= d.inverted;
}

// Neither option is mandatory, so a seen mask of 0 means the match was given no test at all.
void devgroup_check(kv_final_check_call *call)
{
	if (call->seen == 0)
		KV_PARAM_FAIL("devgroup match: You must specify either '--src-group' or '--dst-group'");
}

// Print passes an empty prefix and save "--", so the same loop writes " ! src-group" or " !
// --src-group" before the value and mask, source always before destination.
void show(const devgroup_payload *p, const char *prefix, const korvan_lmap *names)
{
	for (const direction &d : directions) {
		if (!(p->flags & d.given))
			continue;
		std::printf("%s %s%s", kv::save_bang(p->flags & d.inverted), prefix, d.option);
		korvan_print_val_mask(p->*d.group, p->*d.mask, names);
	}
}

void devgroup_print(const void *, const kv_blob *blob, int numeric)
{
	show(kv::payload<devgroup_payload>(blob), "", numeric ? nullptr : group_names);
}

void devgroup_save(const void *, const kv_blob *blob) { show(kv::payload<devgroup_payload>(blob), "--", group_names); }

int devgroup_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const auto *p = kv::payload<devgroup_payload>(params->blob);
	// sep starts empty so the first direction gets no leading blank; with both directions given
	// the result reads "iifgroup ... oifgroup ...".
	const char *sep = "";
	for (const direction &d : directions) {
		if (!(p->flags & d.given))
			continue;
		kv_xlate_add(xl, "%s%s", sep, d.xlate);
		xlate_value_mask(xl, p->*d.group, p->*d.mask, p->flags & d.inverted, group_names);
		sep = " ";
	}
	return 1;
}

kv_match devgroup_match =
	KV_MATCH(.name = "devgroup", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(devgroup_payload), .help = devgroup_help,
		 .print = devgroup_print, .save = devgroup_save, .parse = devgroup_parse, .final_check = devgroup_check,
		 .options = devgroup_options, .translate = devgroup_xlate);

} // namespace

// The group names are loaded first, so the table is in place before the record is registered.
KV_PLUGIN_INIT(libkv_devgroup_init)
{
	group_names = load_name_map(GROUP_FILE);
	kv::register_records(devgroup_match);
}
