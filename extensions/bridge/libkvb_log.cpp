// log target (bridge rules): a kernel log line with a syslog level, a prefix
// and optional IP, ARP or IPv6 details.  Getopt-style parse; the listing is
// the print form.
#include "bridge_ext.hpp"

namespace {

constexpr size_t LOG_PREFIX_SIZE = 30; // 29 characters and the zero

// The level byte sits at offset 0, the 30-byte prefix at 1, and the 32-bit bitmask at 32, as the
// asserts check.
struct log_payload {
	uint8_t level;
	char prefix[LOG_PREFIX_SIZE];
	uint8_t padding1;
	uint32_t bitmask;
	uint8_t padding2[4];
};
static_assert(sizeof(log_payload) == 40);
static_assert(offsetof(log_payload, prefix) == 1);
static_assert(offsetof(log_payload, bitmask) == 32);

// Besides setting these bits in the payload's bitmask, log_parse also ORs them into the seen set.
enum : uint32_t { LOG_IP = 0x01, LOG_ARP = 0x02, LOG_IP6 = 0x08 };

// log_init sets this level, but the translation omits only level 6. A rule left at the default
// therefore translates with "level notice".
constexpr uint8_t LOG_DEFAULT_LEVEL = 5; // notice
constexpr uint8_t LOG_INFO = 6;          // the translation's own default

// Syslog level names; the level is the position.
const char *const level_names[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
constexpr size_t LEVEL_COUNT = sizeof level_names / sizeof level_names[0];

enum : int { OPT_PREFIX = '1', OPT_LEVEL = '2', OPT_ARP = '3', OPT_IP = '4', OPT_LOG = '5', OPT_IP6 = '6' };

// The detail options: the bit each sets, the tail of its name, and print's
// order of them.
struct LogDetail {
	int option;
	uint32_t bit;
	const char *suffix; // after "--log"
};
// Parse searches this table by option code, and print walks it in order, so a listing always shows
// ip, then arp, then ip6.
const LogDetail log_details[] = {
	{OPT_IP, LOG_IP, "-ip"},
	{OPT_ARP, LOG_ARP, "-arp"},
	{OPT_IP6, LOG_IP6, "-ip6"},
};

const struct option log_options[] = {
	{"log-prefix", required_argument, nullptr, OPT_PREFIX},
	{"log-level", required_argument, nullptr, OPT_LEVEL},
	{"log-arp", no_argument, nullptr, OPT_ARP},
	{"log-ip", no_argument, nullptr, OPT_IP},
	{"log", no_argument, nullptr, OPT_LOG},
	{"log-ip6", no_argument, nullptr, OPT_IP6},
	{nullptr, 0, nullptr, 0},
};

void log_help()
{
	std::printf("log options:\n"
		    "--log               : use this if you're not specifying anything\n"
		    "--log-level level   : level = [1-8] or a string\n"
		    "--log-prefix prefix : max. %d chars.\n"
		    "--log-ip            : put ip info. in the log for ip packets\n"
		    "--log-arp           : put (r)arp info. in the log for (r)arp packets\n"
		    "--log-ip6           : put ip6 info. in the log for ip6 packets\n",
		    static_cast<int>(LOG_PREFIX_SIZE - 1));
	for (size_t i = 0; i < LEVEL_COUNT; ++i)
		std::printf("%d = %s\n", static_cast<int>(i), level_names[i]);
}

void log_init(kv_blob *blob) { kv::payload<log_payload>(blob)->level = LOG_DEFAULT_LEVEL; }

// Null for a level outside the table (only a blob from the kernel has one).
const char *level_name(uint8_t level) { return level < LEVEL_COUNT ? level_names[level] : nullptr; }

// A number in base 16, from 0 to 7, is tried first, then an exact, case-sensitive name, for
// example "warning" gives 4.
uint8_t parse_level(const char *text)
{
	uint64_t v;
	if (kvb::whole_number(text, 16, LEVEL_COUNT - 1, &v))
		return static_cast<uint8_t>(v);
	for (size_t i = 0; i < LEVEL_COUNT; ++i)
		if (std::strcmp(text, level_names[i]) == 0)
			return static_cast<uint8_t>(i);
	KV_PARAM_FAIL("Problem with the log-level");
}

// Prefix and level are not marked in seen, so they may be repeated and the last one wins. The
// memset clears the previous prefix, so a shorter second prefix leaves none of the old text
// behind. Codes that are in neither the cases nor log_details return 0.
int log_parse(int c, char **, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	log_payload *p = kv::payload<log_payload>(*blob);
	switch (c) {
	case OPT_PREFIX:
		if (invert)
			KV_PARAM_FAIL("Unexpected `!` after --log-prefix");
		if (std::strlen(optarg) >= LOG_PREFIX_SIZE)
			KV_PARAM_FAIL("Prefix too long");
		kvb::refuse_quoting_characters(optarg);
		std::memset(p->prefix, 0, sizeof p->prefix);
		std::memcpy(p->prefix, optarg, std::strlen(optarg));
		break;
	case OPT_LEVEL:
		p->level = parse_level(optarg);
		break;
	case OPT_LOG:
		if (invert)
			KV_PARAM_FAIL("Unexpected `!' after --log%s", "");
		break;
	default: {
		const LogDetail *detail = nullptr;
		for (const LogDetail &d : log_details)
			if (d.option == c)
				detail = &d;
		if (detail == nullptr)
			return 0;
		if (invert)
			KV_PARAM_FAIL("Unexpected `!' after --log%s", detail->suffix);
		p->bitmask |= detail->bit;
	}
	}
	*seen |= p->bitmask;
	return 1;
}

// The check is deliberately empty: any combination of options, including none, is accepted.
void log_final_check(uint32_t) {}

// The level prints by name when it is in the table, otherwise as a number. The prefix is printed
// in quotes even when empty, and the detail flags follow.
void log_print(const void *, const kv_blob *blob, int)
{
	const log_payload *p = kv::payload<log_payload>(blob);
	const char *name = level_name(p->level);
	if (name)
		std::printf("--log-level %s", name);
	else
		std::printf("--log-level %d", p->level);
	std::printf(" --log-prefix \"%s\"", kv::bounded_text(p->prefix).c_str());
	for (const LogDetail &d : log_details)
		if (p->bitmask & d.bit)
			std::printf(" --log%s", d.suffix);
	std::printf(" ");
}

// For example, level 5, prefix "x" and no flags give "log prefix \"x\" level notice flags ether ".
// When the caller asks for escaped quotes, the prefix is wrapped in \" and its own quotes are
// escaped too.
int log_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const log_payload *p = kv::payload<log_payload>(params->blob);
	const std::string prefix = kv::bounded_text(p->prefix);
	kv_xlate_add(xl, "log");
	if (!prefix.empty()) {
		if (params->escape_quotes)
			kv_xlate_add(xl, " prefix \\\"%s\\\"", kv::escape_quotes(prefix).c_str());
		else
			kv_xlate_add(xl, " prefix \"%s\"", prefix.c_str());
	}
	if (p->level != LOG_INFO) {
		const char *name = level_name(p->level);
		// Returning 0 reports that this rule has no translation.
		if (name == nullptr)
			return 0; // a level the successor language cannot name
		kv_xlate_add(xl, " level %s", name);
	}
	kv_xlate_add(xl, " flags ether ");
	return 1;
}

kv_target log_target = KV_TARGET(.name = "log", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(log_payload), .help = log_help,
				 .init = log_init, .parse_legacy = log_parse, .final_check_legacy = log_final_check,
				 .print = log_print, .legacy_options = log_options, .translate = log_translate);

} // namespace

KV_PLUGIN_INIT(libkvb_log_init) { kv::register_records(log_target); }
