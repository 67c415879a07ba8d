// RATEEST target: counts matching packets into a named kernel rate
// estimator, which the rateest match reads.  The estimator samples every
// 2^interval seconds and smooths with weight 2^-ewma_log.
//
// The user gives both as times ("250ms", "0.5s"); the parse keeps them in
// the rule's user data and the final check turns them into the two
// exponents, since the averaging exponent depends on both.
#include "kv_plugin.hpp"
#include "rate_estimator.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

struct RATEEST_payload {
	char name[ESTIMATOR_NAME_SIZE];
	int8_t interval;  // sampling interval 2^interval seconds, -2..3
	uint8_t ewma_log; // averaging weight exponent, 1..30
	uint8_t padding[6];
	uint8_t kernel_state[8]; // the kernel's; never written here
};
static_assert(sizeof(RATEEST_payload) == 32);
static_assert(offsetof(RATEEST_payload, interval) == 16);
static_assert(offsetof(RATEEST_payload, ewma_log) == 17);
static_assert(offsetof(RATEEST_payload, kernel_state) == 24);

// The times as the user gave them, kept by the host for one rule.
struct RATEEST_user_data {
	uint32_t interval_us;
	uint32_t ewma_us; // averaging time constant
};
static_assert(sizeof(RATEEST_user_data) == 8);

// The shortest interval the kernel samples at, and how many doublings of it
// it offers (0.25s .. 8s).
constexpr double SHORTEST_INTERVAL_US = 250000.0;
constexpr int INTERVAL_STEPS = 5;
constexpr int INTERVAL_EXPONENT_BIAS = -2; // 0.25s is 2^-2 seconds
constexpr int EWMA_LOG_LIMIT = 32;

enum : uint32_t { ID_NAME = 0, ID_INTERVAL = 1, ID_EWMALOG = 2 };

// An empty name would be saved as nothing, and the next option read back
// as the name: at least one character.
const kv_option_entry RATEEST_options[] = {
	{.name = "rateest-name",
	 .type = OPT_STRING,
	 .id = ID_NAME,
	 .flags = OPTF_MANDATORY | OPTF_STORE,
	 KV_STORE_AT(RATEEST_payload, name),
	 .min = 1},
	{.name = "rateest-interval", .type = OPT_STRING, .id = ID_INTERVAL, .flags = OPTF_MANDATORY},
	{.name = "rateest-ewmalog", .type = OPT_STRING, .id = ID_EWMALOG, .flags = OPTF_MANDATORY},
	{},
};

// Time units, as factors of a microsecond.
const ScaleUnit time_units[] = {
	{"s", 1000000.0},  {"sec", 1000000.0}, {"secs", 1000000.0}, {"ms", 1000.0}, {"msec", 1000.0},
	{"msecs", 1000.0}, {"us", 1.0},        {"usec", 1.0},       {"usecs", 1.0},
};

void RATEEST_help()
{
	std::puts("RATEEST target options:\n"
		  "  --rateest-name name\t\tRate estimator name\n"
		  "  --rateest-interval sec\tRate measurement interval in seconds\n"
		  "  --rateest-ewmalog value\tRate measurement averaging time constant");
}

// A time in microseconds (no unit: microseconds).
bool parse_time(const char *text, uint32_t *us)
{
	double value;
	return parse_scaled(text, time_units, 1.0, &value) && whole_u32(value, us);
}

void RATEEST_parse(kv_option_call *call)
{
	korvan_option_parse(call); // stores the name
	auto *times = static_cast<RATEEST_user_data *>(call->user_data);
	switch (call->entry->id) {
	case ID_INTERVAL:
		if (!parse_time(call->arg, &times->interval_us))
			KV_PARAM_FAIL("RATEEST: bad interval value \"%s\"", call->arg);
		break;
	case ID_EWMALOG:
		if (!parse_time(call->arg, &times->ewma_us))
			KV_PARAM_FAIL("RATEEST: bad ewmalog value \"%s\"", call->arg);
		break;
	}
}

// The sampling interval in whole microseconds.  Worked out in floating
// point, so that the averaging time of a large ewma_log (2^30 intervals)
// prints in full instead of wrapping at 32 bits.
double interval_us(const RATEEST_payload *p)
{
	return std::floor(std::ldexp(1000000.0, p->interval - INTERVAL_EXPONENT_BIAS) / 4.0);
}

void RATEEST_check(kv_final_check_call *call)
{
	RATEEST_payload *p = static_cast<RATEEST_payload *>(call->payload);
	const auto *times = static_cast<const RATEEST_user_data *>(call->user_data);
	const double interval = times->interval_us, ewma = times->ewma_us;

	// The interval rounds up to the next interval the kernel offers.
	int step = 0;
	while (step <= INTERVAL_STEPS && interval > std::ldexp(SHORTEST_INTERVAL_US, step))
		++step;
	if (step > INTERVAL_STEPS)
		KV_PARAM_FAIL("RATEEST: interval value is too large");
	p->interval = static_cast<int8_t>(step + INTERVAL_EXPONENT_BIAS);

	// The averaging time of weight 2^-i is -interval / ln(1 - 2^-i); take
	// the first weight whose time exceeds the constant, one step back.
	int i = 1;
	while (i < EWMA_LOG_LIMIT && -interval / std::log(1.0 - std::ldexp(1.0, -i)) <= ewma)
		++i;
	if (i == 1 || i == EWMA_LOG_LIMIT)
		KV_PARAM_FAIL("RATEEST: ewmalog value is out of range");
	p->ewma_log = static_cast<uint8_t>(i - 1);
	// Save writes the averaging time as the stored interval times
	// 2^ewma_log; a time that a rule cannot give (over 32 bits of
	// microseconds) would make a saved rule that never reads back.
	if (std::ldexp(interval_us(p), p->ewma_log) > UINT32_MAX)
		KV_PARAM_FAIL("RATEEST: ewmalog value is out of range");
}

// " 8.0s", " 250.0ms" or " 500us".
void print_time(double us)
{
	if (us > 999999)
		std::printf(" %.1fs", us / 1000000.0);
	else if (us < 1000)
		std::printf(" %uus", static_cast<unsigned int>(us));
	else
		std::printf(" %.1fms", us / 1000.0);
}

void RATEEST_show(const kv_blob *blob, const char *prefix)
{
	const RATEEST_payload *p = kv::payload<RATEEST_payload>(blob);
	const double interval = interval_us(p);
	// Saved, the name is quoted unless it is a plain word, so that a stored
	// name with a blank or quote still reads back.
	std::printf(" %sname", prefix);
	if (*prefix)
		kv::save_word(kv::bounded_text(p->name));
	else
		std::printf(" %s", kv::bounded_text(p->name).c_str());
	std::printf(" %sinterval", prefix);
	print_time(interval);
	std::printf(" %sewmalog", prefix);
	print_time(std::ldexp(interval, p->ewma_log));
}

void RATEEST_print(const void *, const kv_blob *blob, int) { RATEEST_show(blob, ""); }
void RATEEST_save(const void *, const kv_blob *blob) { RATEEST_show(blob, "--rateest-"); }

kv_target RATEEST_target =
	KV_TARGET(.name = "RATEEST", .revision = 0, .family = KV_FAMILY_UNSPEC,
		  KV_PAYLOAD_UNTIL(RATEEST_payload, kernel_state), .help = RATEEST_help, .print = RATEEST_print,
		  .save = RATEEST_save, .parse = RATEEST_parse, .final_check = RATEEST_check,
		  .options = RATEEST_options, .user_data_size = sizeof(RATEEST_user_data));

} // namespace

KV_PLUGIN_INIT(libkv_RATEEST_init) { kv::register_records(RATEEST_target); }
