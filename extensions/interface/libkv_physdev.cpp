// physdev match: the bridge port a bridged packet arrived on or will leave
// by, and whether it arrived on, leaves by or crosses a bridge.
#include "kv_plugin.hpp"

namespace {

// Tests in use (bitmask) and negated (invert).
enum : uint8_t {
	// One bit per test; bitmask holds the bits of the tests in use and invert the bits of those
	// negated, so an invert bit only counts together with the same bitmask bit.
	PHYSDEV_IN = 0x01,
	PHYSDEV_OUT = 0x02,
	PHYSDEV_BRIDGED = 0x04,
	PHYSDEV_IS_IN = 0x08,
	PHYSDEV_IS_OUT = 0x10,
};

// physoutdev at offset 32 makes KV_IFNAMSIZ 16: four 16-byte name and mask arrays, two flag bytes
// and six padding bytes add up to 72.
struct physdev_payload {
	char physindev[KV_IFNAMSIZ];
	uint8_t in_mask[KV_IFNAMSIZ]; // name bytes that must match; a trailing "+" is a wildcard
	char physoutdev[KV_IFNAMSIZ];
	uint8_t out_mask[KV_IFNAMSIZ];
	uint8_t invert;
	uint8_t bitmask;
	uint8_t padding[6];
};
static_assert(sizeof(physdev_payload) == 72);
static_assert(offsetof(physdev_payload, physoutdev) == 32);
static_assert(offsetof(physdev_payload, invert) == 64);

enum : uint32_t { ID_IN = 0, ID_OUT = 1, ID_IS_IN = 2, ID_IS_OUT = 3, ID_IS_BRIDGED = 4 };

// The two port-name options have the host store their text straight into the payload's name field;
// the three is- options take no argument and only set bits.
const kv_option_entry physdev_options[] = {
	{.name = "physdev-in",
	 .type = OPT_STRING,
	 .id = ID_IN,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(physdev_payload, physindev)},
	{.name = "physdev-out",
	 .type = OPT_STRING,
	 .id = ID_OUT,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(physdev_payload, physoutdev)},
	{.name = "physdev-is-in", .type = OPT_NONE, .id = ID_IS_IN, .flags = OPTF_INVERT},
	{.name = "physdev-is-out", .type = OPT_NONE, .id = ID_IS_OUT, .flags = OPTF_INVERT},
	{.name = "physdev-is-bridged", .type = OPT_NONE, .id = ID_IS_BRIDGED, .flags = OPTF_INVERT},
	{},
};

// Each test in the order save writes them.
struct physdev_test {
	uint32_t id;
	uint8_t bit;
	const char *option;
};

// Save writes the tests in this order, not in id order: each is- test just before the name test of
// the same side, bridged last.
const physdev_test tests[] = {
	{ID_IS_IN, PHYSDEV_IS_IN, "--physdev-is-in"},
	{ID_IN, PHYSDEV_IN, "--physdev-in"},
	{ID_IS_OUT, PHYSDEV_IS_OUT, "--physdev-is-out"},
	{ID_OUT, PHYSDEV_OUT, "--physdev-out"},
	{ID_IS_BRIDGED, PHYSDEV_BRIDGED, "--physdev-is-bridged"},
};

// Linear look-up of a test's bit; an id not in the table gives 0, which leaves bitmask and invert
// unchanged.
uint8_t test_bit(uint32_t id)
{
	for (const physdev_test &t : tests)
		if (t.id == id)
			return t.bit;
	return 0;
}

void physdev_help()
{
	std::puts("physdev match options:\n"
		  " [!] --physdev-in inputname[+]\t\tbridge port name ([+] for wildcard)\n"
		  " [!] --physdev-out outputname[+]\tbridge port name ([+] for wildcard)\n"
		  " [!] --physdev-is-in\t\t\tarrived on a bridge device\n"
		  " [!] --physdev-is-out\t\t\twill leave on a bridge device\n"
		  " [!] --physdev-is-bridged\t\tit's a bridged packet");
}

void physdev_parse(kv_option_call *call)
{
	korvan_option_parse(call); // copies a port name
	auto *p = static_cast<physdev_payload *>(call->payload);
	const uint32_t id = call->entry->id;
	// Only the name options parse a name and wildcard mask; "! --physdev-out br0" fills physoutdev
	// and out_mask, then adds 0x02 to both bitmask and invert.
	if (id == ID_IN)
		korvan_parse_interface(call->arg, p->physindev, p->in_mask);
	else if (id == ID_OUT)
		korvan_parse_interface(call->arg, p->physoutdev, p->out_mask);
	p->bitmask |= test_bit(id);
	if (call->invert)
		p->invert |= test_bit(id);
}

void physdev_check(kv_final_check_call *call)
{
	// No option is mandatory, so a seen mask of 0 means no test was given.
	if (call->seen == 0)
		KV_PARAM_FAIL("PHYSDEV: no physdev option specified");
}

void physdev_save(const void *, const kv_blob *blob)
{
	const auto *p = kv::payload<physdev_payload>(blob);
	for (const physdev_test &t : tests) {
		if (!(p->bitmask & t.bit))
			continue;
		std::printf("%s %s", kv::save_bang(p->invert & t.bit), t.option);
		// A name read back from the kernel may fill its field without a
		// terminating zero.
		if (t.id == ID_IN)
			std::printf(" %s", kv::bounded_text(p->physindev).c_str());
		else if (t.id == ID_OUT)
			std::printf(" %s", kv::bounded_text(p->physoutdev).c_str());
	}
}

// Print reuses save's text after its label, so it writes the "--" option spellings and ignores
// numeric.
void physdev_print(const void *entry, const kv_blob *blob, int)
{
	std::printf(" PHYSDEV match");
	physdev_save(entry, blob);
}

// The record sets no translate callback, so this match offers no translation.
kv_match physdev_match = KV_MATCH(.name = "physdev", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(physdev_payload),
				  .help = physdev_help, .print = physdev_print, .save = physdev_save,
				  .parse = physdev_parse, .final_check = physdev_check, .options = physdev_options);

} // namespace

KV_PLUGIN_INIT(libkv_physdev_init) { kv::register_records(physdev_match); }
