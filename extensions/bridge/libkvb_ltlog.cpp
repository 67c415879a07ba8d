// ltlog target (bridge rules): hands the frame to the netlink logging
// facility with a group, prefix, copy range and queue threshold.
// Getopt-style parse; the listing is the print form.
#include "bridge_ext.hpp"

namespace {

constexpr size_t LTLOG_PREFIX_SIZE = 64; // 63 characters and the zero

// copy_len sits at offset 0, group at 4, threshold at 6, flags at 8, and the 64-byte prefix at 12.
struct ltlog_payload {
	uint32_t copy_len; // 0: the facility's default
	uint16_t group;
	uint16_t threshold;
	uint16_t flags; // always zero
	uint8_t padding1[2];
	char prefix[LTLOG_PREFIX_SIZE];
	uint8_t padding2[4];
};
static_assert(sizeof(ltlog_payload) == 80);
static_assert(offsetof(ltlog_payload, group) == 4);
static_assert(offsetof(ltlog_payload, prefix) == 12);

// ltlog_init stores these before any option is parsed, so options not given keep them.
constexpr uint16_t LTLOG_DEFAULT_GROUP = 1;
constexpr uint16_t LTLOG_DEFAULT_THRESHOLD = 1;

// Value codes equal the options' seen bits; --ltlog takes the bits of the
// prefix and range options and one of its own, so it excludes them.
enum : int { OPT_GROUP = 1, OPT_PREFIX = 2, OPT_RANGE = 4, OPT_THRESHOLD = 8 };
// 22 is 0x02 | 0x04 | 0x10. As a result, --ltlog combined with --ltlog-prefix or --ltlog-range
// fails as a repeat in either order, a second --ltlog fails on 0x10, and group and threshold
// remain free to combine with it.
constexpr int OPT_DEFAULTS = OPT_PREFIX | OPT_RANGE | 0x10; // 22
static_assert(OPT_DEFAULTS == 22);

const struct option ltlog_options[] = {
	{"ltlog-group", required_argument, nullptr, OPT_GROUP},
	{"ltlog-prefix", required_argument, nullptr, OPT_PREFIX},
	{"ltlog-range", required_argument, nullptr, OPT_RANGE},
	{"ltlog-threshold", required_argument, nullptr, OPT_THRESHOLD},
	{"ltlog", no_argument, nullptr, OPT_DEFAULTS},
	{nullptr, 0, nullptr, 0},
};

void ltlog_help()
{
	std::printf("ltlog options:\n"
		    "--ltlog               : use the default ltlog parameters\n"
		    "--ltlog-prefix prefix : Prefix string for log message\n"
		    "--ltlog-group group   : NETLINK group used for logging\n"
		    "--ltlog-range range   : Number of byte to copy\n"
		    "--ltlog-threshold     : Message threshold ofin-kernel queue\n");
}

void ltlog_init(kv_blob *blob)
{
	ltlog_payload *p = kv::payload<ltlog_payload>(blob);
	p->group = LTLOG_DEFAULT_GROUP;
	p->threshold = LTLOG_DEFAULT_THRESHOLD;
}

// group and threshold are 16-bit fields: a larger number is refused rather
// than cut to its low bits (65536 would become group 0).
uint32_t parse_count(const char *text, uint32_t max, const char *error)
{
	uint32_t v;
	if (!korvan_strtoui(text, nullptr, &v, 1, max))
		KV_PARAM_FAIL("%s", error);
	return v;
}

// The codes are small integers, not characters, so each one is listed explicitly. The seen test
// ANDs the whole code, which lets --ltlog's combined bits collide with the prefix and range bits.
int ltlog_parse(int c, char **, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	if (c != OPT_GROUP && c != OPT_PREFIX && c != OPT_RANGE && c != OPT_THRESHOLD && c != OPT_DEFAULTS)
		return 0;
	if (invert)
		KV_PARAM_FAIL("The use of '!' makes no sense for the ltlog watcher");
	if (*seen & static_cast<uint32_t>(c))
		KV_PARAM_FAIL("Multiple use of same option not allowed");
	*seen |= static_cast<uint32_t>(c);

	ltlog_payload *p = kv::payload<ltlog_payload>(*blob);
	switch (c) {
	case OPT_GROUP:
		p->group = static_cast<uint16_t>(parse_count(optarg, UINT16_MAX, "--ltlog-group must be a number!"));
		break;
	case OPT_PREFIX:
		if (std::strlen(optarg) >= LTLOG_PREFIX_SIZE)
			KV_PARAM_FAIL("Prefix too long for ltlog-prefix");
		kvb::refuse_quoting_characters(optarg);
		// Clearing the field first drops the tail of any longer prefix stored earlier.
		std::memset(p->prefix, 0, sizeof p->prefix);
		std::memcpy(p->prefix, optarg, std::strlen(optarg));
		break;
	case OPT_RANGE:
		p->copy_len = parse_count(optarg, UINT32_MAX, "--ltlog-range must be a number!");
		break;
	case OPT_THRESHOLD:
		p->threshold =
			static_cast<uint16_t>(parse_count(optarg, UINT16_MAX, "--ltlog-threshold must be a number!"));
		break;
	}
	return 1;
}

// Group is printed whenever it is non-zero, so the default group 1 always appears in the listing.
// Range appears only when set, and threshold only when it differs from 1.
void ltlog_print(const void *, const kv_blob *blob, int)
{
	const ltlog_payload *p = kv::payload<ltlog_payload>(blob);
	const std::string prefix = kv::bounded_text(p->prefix);
	if (!prefix.empty())
		std::printf("--ltlog-prefix \"%s\" ", prefix.c_str());
	if (p->group != 0)
		std::printf("--ltlog-group %d ", p->group);
	if (p->copy_len != 0)
		std::printf("--ltlog-range %d ", p->copy_len);
	if (p->threshold != LTLOG_DEFAULT_THRESHOLD)
		std::printf("--ltlog-threshold %d ", p->threshold);
}

// Group is always written. With the defaults, the output is just "log group 1 ", while snaplen and
// queue-threshold appear only under the same conditions print uses.
int ltlog_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const ltlog_payload *p = kv::payload<ltlog_payload>(params->blob);
	const std::string prefix = kv::bounded_text(p->prefix);
	kv_xlate_add(xl, "log ");
	if (!prefix.empty()) {
		if (params->escape_quotes)
			kv_xlate_add(xl, "prefix \\\"%s\\\" ", kv::escape_quotes(prefix).c_str());
		else
			kv_xlate_add(xl, "prefix \"%s\" ", prefix.c_str());
	}
	kv_xlate_add(xl, "group %u ", p->group);
	if (p->copy_len != 0)
		kv_xlate_add(xl, "snaplen %u ", p->copy_len);
	if (p->threshold != LTLOG_DEFAULT_THRESHOLD)
		kv_xlate_add(xl, "queue-threshold %u ", p->threshold);
	return 1;
}

kv_target ltlog_target = KV_TARGET(.name = "ltlog", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(ltlog_payload),
				   .help = ltlog_help, .init = ltlog_init, .parse_legacy = ltlog_parse,
				   .print = ltlog_print, .legacy_options = ltlog_options, .translate = ltlog_translate);

} // namespace

KV_PLUGIN_INIT(libkvb_ltlog_init) { kv::register_records(ltlog_target); }
