/*
 * libkv_limit - the limit match: match at most a given average rate
 * ("3/hour") with a burst allowance.  The kernel does the counting; this
 * plug-in only turns the rate into the mean interval between matches.
 *
 * Two records: one for every family on the option-table protocol, and one
 * for bridge rules on the getopt-style protocol with its own print and
 * translation forms.
 */
#include "kv_plugin.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

/* Intervals are kept in units of 1/10000 second. */
constexpr uint32_t RATE_SCALE = 10000;
constexpr uint32_t LIMIT_DEFAULT_BURST = 5;
constexpr uint32_t LIMIT_MAX_BURST = 10000;

/* Kernel payload of limit revision 0. */
struct limit_payload {
	uint32_t average_interval; /* mean time between matches, 1/10000 s */
	uint32_t burst;            /* bucket depth in packets */
	uint8_t kernel_state[32];  /* the kernel's; never written here */
};
static_assert(sizeof(limit_payload) == 40, "limit payload is 40 bytes");
constexpr size_t LIMIT_COMPARE_SIZE = offsetof(limit_payload, kernel_state);

/* ---- Rates ------------------------------------------------------------- */

/* Units the rate text may name, in the order a unit word is tried. */
struct rate_input_unit {
	const char *name;
	uint32_t seconds;
};
const rate_input_unit rate_input_units[] = {
	{"second", 1},
	{"minute", 60},
	{"hour", 3600},
	{"day", 86400},
};

/* Units a rate is written in, coarsest first; print/save and translation spell them differently. */
struct rate_output_unit {
	uint32_t multiplier; /* seconds * RATE_SCALE */
	const char *print_name;
	const char *translate_name;
};
const rate_output_unit rate_output_units[] = {
	{86400 * RATE_SCALE, "day", "day"},
	{3600 * RATE_SCALE, "hour", "hour"},
	{60 * RATE_SCALE, "min", "minute"},
	{1 * RATE_SCALE, "sec", "second"},
};
constexpr size_t RATE_OUTPUT_UNIT_COUNT = sizeof rate_output_units / sizeof rate_output_units[0];

/*
 * Converts "count[/unit]" into the mean interval between matches.  Returns
 * false for text that is no rate (the caller reports it in its own words);
 * a rate faster than 10000/second ends the tool here.
 */
bool parse_rate(const char *rate, uint32_t *interval)
{
	uint32_t unit_seconds = 1;
	if (const char *slash = std::strchr(rate, '/')) {
		const char *word = slash + 1;
		const size_t len = std::strlen(word);
		if (len == 0)
			return false;
		const rate_input_unit *unit = nullptr;
		for (const rate_input_unit &u : rate_input_units) {
			if (strncasecmp(word, u.name, len) == 0) {
				unit = &u;
				break;
			}
		}
		if (unit == nullptr)
			return false;
		unit_seconds = unit->seconds;
	}

	/* Read like atoi(): leading blanks and a sign, digits up to the first other character. */
	const int count = static_cast<int>(std::strtol(rate, nullptr, 10));
	if (count == 0)
		return false;

	const uint32_t scaled = unit_seconds * RATE_SCALE;
	const uint32_t divisor = static_cast<uint32_t>(count); /* a negative count becomes huge: too fast */
	if (scaled < divisor)
		KV_PARAM_FAIL("Rate too fast \"%s\"\n", rate);
	*interval = scaled / divisor;
	return true;
}

/*
 * The unit a stored interval is written in.  Walk from the hour down and
 * stop before the first unit that is too fine for the interval or in which
 * the rounded count would not give the interval back.
 *
 * Reading the count back yields the interval again only when the remainder
 * of the division is below the count, so a remainder equal to the count
 * stops the walk as well (e.g. 124, stored by 4838/min, would otherwise be
 * written 80/sec, which reads back as 125).
 */
const rate_output_unit &rate_unit_for(uint32_t interval)
{
	for (size_t i = 1; i < RATE_OUTPUT_UNIT_COUNT; ++i) {
		const uint32_t m = rate_output_units[i].multiplier;
		if (interval > m || m / interval <= m % interval)
			return rate_output_units[i - 1];
	}
	return rate_output_units[RATE_OUTPUT_UNIT_COUNT - 1];
}

/* " count/unit", or " inf" for an interval of 0. */
std::string rate_text(uint32_t interval, bool translation_names)
{
	char text[64];
	if (interval == 0) {
		std::snprintf(text, sizeof text, " %f", INFINITY);
	} else {
		const rate_output_unit &unit = rate_unit_for(interval);
		std::snprintf(text, sizeof text, " %u/%s", unit.multiplier / interval,
			      translation_names ? unit.translate_name : unit.print_name);
	}
	return text;
}

/* ---- Callbacks shared by both records --------------------------------- */

void limit_help(void)
{
	std::printf("limit match options:\n"
		    "--limit avg\t\t\tmax average match rate: default 3/hour\n"
		    "                                [Packets per second unless followed by \n"
		    "                                /sec /minute /hour /day postfixes]\n"
		    "--limit-burst number\t\tnumber to match in a burst, default %u\n",
		    LIMIT_DEFAULT_BURST);
}

void limit_init(kv_blob *blob)
{
	auto *p = kv::payload<limit_payload>(blob);
	parse_rate("3/hour", &p->average_interval);
	p->burst = LIMIT_DEFAULT_BURST;
}

int limit_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const limit_payload *p = kv::payload<limit_payload>(params->blob);
	kv_xlate_add(xl, "limit rate%s", rate_text(p->average_interval, true).c_str());
	if (p->burst != 0)
		kv_xlate_add(xl, " burst %u packets", p->burst);
	return 1;
}

/* ---- Option-table record (every family) -------------------------------- */

enum limit_option_id { O_LIMIT, O_LIMIT_BURST };

const kv_option_entry limit_options[] = {
	{.name = "limit", .type = OPT_STRING, .id = O_LIMIT},
	{.name = "limit-burst",
	 .type = OPT_UINT32,
	 .id = O_LIMIT_BURST,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(limit_payload, burst),
	 .max = LIMIT_MAX_BURST},
	{},
};

void limit_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<limit_payload *>(call->payload);

	if (call->entry->id == O_LIMIT && !parse_rate(call->arg, &p->average_interval))
		KV_PARAM_FAIL("bad rate \"%s\"'", call->arg);
	if (call->invert)
		KV_PARAM_FAIL("limit does not support invert");
}

void limit_print(const void *, const kv_blob *blob, int)
{
	const limit_payload *p = kv::payload<limit_payload>(blob);
	std::printf(" limit: avg%s burst %u", rate_text(p->average_interval, false).c_str(), p->burst);
}

void limit_save(const void *, const kv_blob *blob)
{
	const limit_payload *p = kv::payload<limit_payload>(blob);
	std::printf(" --limit%s", rate_text(p->average_interval, false).c_str());
	if (p->burst != LIMIT_DEFAULT_BURST)
		std::printf(" --limit-burst %u", p->burst);
}

/* ---- Getopt-style record (bridge family) ------------------------------- */

enum : uint32_t {
	BRIDGE_LIMIT_SEEN = 1,
	BRIDGE_LIMIT_BURST_SEEN = 2,
};

const struct option bridge_limit_options[] = {
	{"limit", 1, nullptr, '1'},
	{"limit-burst", 1, nullptr, '2'},
	{nullptr, 0, nullptr, 0},
};

void bridge_limit_once(uint32_t *flags, uint32_t bit)
{
	if (*flags & bit)
		KV_PARAM_FAIL("Multiple use of same option not allowed");
	*flags |= bit;
}

int bridge_limit_parse(int c, char **, int invert, uint32_t *flags, const void *, kv_blob **blob)
{
	auto *p = kv::payload<limit_payload>(*blob);

	switch (c) {
	case '1':
		bridge_limit_once(flags, BRIDGE_LIMIT_SEEN);
		if (invert)
			KV_PARAM_FAIL("Unexpected `!' after --limit");
		if (!parse_rate(optarg, &p->average_interval))
			KV_PARAM_FAIL("bad rate `%s'", optarg);
		return 1;
	case '2': {
		bridge_limit_once(flags, BRIDGE_LIMIT_BURST_SEEN);
		if (invert)
			KV_PARAM_FAIL("Unexpected `!' after --limit-burst");
		uint64_t burst;
		if (!korvan_strtoul(optarg, nullptr, &burst, 0, LIMIT_MAX_BURST))
			KV_PARAM_FAIL("bad --limit-burst `%s'", optarg);
		p->burst = static_cast<uint32_t>(burst);
		return 1;
	}
	default:
		return 0;
	}
}

void bridge_limit_print(const void *, const kv_blob *blob, int)
{
	const limit_payload *p = kv::payload<limit_payload>(blob);
	std::printf("--limit%s --limit-burst %u ", rate_text(p->average_interval, false).c_str(), p->burst);
}

int bridge_limit_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	limit_translate(xl, params);
	kv_xlate_add(xl, " ");
	return 1;
}

/* ---- Registration ------------------------------------------------------- */

kv_match limit_records[] = {
	KV_MATCH(.name = "limit", .family = KV_FAMILY_UNSPEC, .payload_size = sizeof(limit_payload),
		 .compare_size = LIMIT_COMPARE_SIZE, .help = limit_help, .init = limit_init, .print = limit_print,
		 .save = limit_save, .parse = limit_parse, .options = limit_options, .translate = limit_translate),
	KV_MATCH(.name = "limit", .family = KV_FAMILY_BRIDGE, .payload_size = sizeof(limit_payload),
		 .compare_size = LIMIT_COMPARE_SIZE, .help = limit_help, .init = limit_init,
		 .parse_legacy = bridge_limit_parse, .print = bridge_limit_print,
		 .legacy_options = bridge_limit_options, .translate = bridge_limit_translate),
};

} // namespace

KV_PLUGIN_INIT(libkv_limit_init) { kv::register_records(limit_records); }
