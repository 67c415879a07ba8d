// limit and statistic matches: rate text in and out, the bridge record's own
// route, and the probability and every-nth arithmetic of statistic.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

// average_interval counts ten-thousandths of a second per packet: 1/sec stores 10000 and 1/d
// stores 86400 x 10000 = 864000000.
struct LimitPayload {
	uint32_t average_interval;
	uint32_t burst;
	uint8_t kernel_state[32];
};

// every shares its offset with the probability, so one field is read in both modes.
struct StatisticPayload {
	uint16_t mode;
	uint16_t flags;
	uint32_t every; // or the probability
	uint32_t packet;
	uint32_t count;
	uint8_t kernel_state[8];
};

// Each case is built as "-m extension options" and must fail as a parameter problem with exactly
// the message given.
void expect_refusals(const char *extension, uint16_t family,
		     std::initializer_list<std::pair<std::string, std::string>> cases)
{
	for (const auto &[options, message] : cases) {
		kvtest::Fatal f = refusal(std::string("-m ") + extension + " " + options, family);
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << options;
		EXPECT_EQ(f.what(), message) << options;
	}
}

// ---- limit ---------------------------------------------------------------------

TEST(Limit, RateTextAndUnits)
{
	// An empty limit match takes 3/hour and burst 5; save leaves out the default burst while
	// translate spells it.
	korvan::Rule defaults = build("-m limit");
	EXPECT_EQ(kvtest::payload<LimitPayload>(defaults).burst, 5u);
	EXPECT_EQ(kvtest::print(defaults), " limit: avg 3/hour burst 5");
	EXPECT_EQ(kvtest::save(defaults), " --limit 3/hour");
	EXPECT_EQ(kvtest::translate(defaults), "limit rate 3/hour burst 5 packets");

	// The interval is 10000 x seconds per unit divided by the count, truncated: 7/min gives 600000
	// / 7 = 85714.28, stored 85714. A bare "2" counts per second, and "M" and "mi" both read as
	// minutes.
	const std::pair<const char *, uint32_t> rates[] = {
		{"7/min", 85714},   {"5/M", 120000},      {"5/mi", 120000}, {"2", 5000},
		{"1/d", 864000000}, {"3/HOUR", 12000000}, {"10000/s", 1},
	};
	for (const auto &[rate, interval] : rates)
		EXPECT_EQ(
			kvtest::payload<LimitPayload>(build(std::string("-m limit --limit ") + rate)).average_interval,
			interval)
			<< rate;
}

TEST(Limit, StoredIntervalsPrintInTheCoarsestExactUnit)
{
	// Print picks the coarsest unit whose count comes out whole: 288000000 is 864000000 / 3, so
	// 3/day, while 85714 fits no unit exactly and prints as 7/min; a zero interval prints as inf.
	const std::pair<uint32_t, const char *> cases[] = {
		{12000000, "3/hour"}, {85714, "7/min"},     {10000, "1/sec"}, {1, "10000/sec"},
		{360000, "100/hour"}, {288000000, "3/day"}, {0, "inf"},
	};
	for (const auto &[interval, text] : cases) {
		LimitPayload p{interval, 5, {}};
		korvan::Rule rule = kvtest::stored(korvan::Kind::match, "limit", 0, kvtest::bytes_of(p));
		EXPECT_EQ(kvtest::print(rule), " limit: avg " + std::string(text) + " burst 5");
	}
	// A zero interval with zero burst translates with no burst clause.
	LimitPayload infinite{0, 0, {}};
	EXPECT_EQ(kvtest::translate(kvtest::stored(korvan::Kind::match, "limit", 0, kvtest::bytes_of(infinite))),
		  "limit rate inf");
}

// Whatever rate was given, the saved text must read back to the same
// interval.  4838/min stores 124; written as 80/sec it would read back as 125.
TEST(Limit, EverySavedRateReadsBackToTheSameInterval)
{
	EXPECT_EQ(kvtest::save(build("-m limit --limit 4838/min")), " --limit 4838/min");
	const std::pair<const char *, unsigned int> units[] = {
		{"sec", 10000}, {"min", 20000}, {"hour", 20000}, {"day", 2000}};
	for (const auto &[unit, max_count] : units) {
		// Each count up to 1000 is tried, then every seventh count after that.
		for (unsigned int count = 1; count <= max_count; count += count < 1000 ? 1 : 7) {
			korvan::Rule rule = build("-m limit --limit " + std::to_string(count) + "/" + unit);
			ASSERT_TRUE(kvtest::round_trips(rule))
				<< count << "/" << unit << " saved as" << kvtest::save(rule);
		}
	}
}

TEST(Limit, BurstAndRefusals)
{
	// A zero burst is saved explicitly yet left out of the translation.
	korvan::Rule zero = build("-m limit --limit 1/s --limit-burst 0");
	EXPECT_EQ(kvtest::save(zero), " --limit 1/sec --limit-burst 0");
	EXPECT_EQ(kvtest::translate(zero), "limit rate 1/second");
	EXPECT_EQ(refusal("-m limit --limit-burst 10001").status, KV_PARAMETER_PROBLEM);

	// The same bad text is refused in both families, each with its own message form.
	for (const char *rate : {"5/", "5/week", "0/s", "abc", "5/minutes"}) {
		const std::string option = std::string("--limit ") + rate;
		expect_refusals("limit", KV_FAMILY_IPV4, {{option, "bad rate \"" + std::string(rate) + "\"'"}});
		expect_refusals("limit", KV_FAMILY_BRIDGE, {{option, "bad rate `" + std::string(rate) + "'"}});
	}
	// Counts above 10000 per second, and negative counts, are refused as too fast; the message
	// ends with a newline.
	for (uint16_t family : {KV_FAMILY_IPV4, KV_FAMILY_BRIDGE})
		expect_refusals("limit", family,
				{{"--limit 10001/s", "Rate too fast \"10001/s\"\n"},
				 {"--limit -3/s", "Rate too fast \"-3/s\"\n"}});
}

TEST(Limit, BridgeRecord)
{
	// The bridge record goes its own way: 3/s stores 10000 / 3 = 3333, print writes option syntax
	// with a trailing space, and save writes nothing.
	korvan::Rule rule = build("-m limit --limit 3/s --limit-burst 7", KV_FAMILY_BRIDGE);
	EXPECT_EQ(kvtest::payload<LimitPayload>(rule).average_interval, 3333u);
	EXPECT_EQ(kvtest::print(rule), "--limit 3/sec --limit-burst 7 ");
	EXPECT_EQ(kvtest::save(rule), ""); // the bridge record has no save
	EXPECT_EQ(kvtest::translate(rule), "limit rate 3/second burst 7 packets ");

	// Bridge refusals cover a repeated --limit, a "!" before it and a burst over 10000.
	expect_refusals("limit", KV_FAMILY_BRIDGE,
			{{"--limit 1/s --limit 2/s", "Multiple use of same option not allowed"},
			 {"! --limit 1/s", "Unexpected `!' after --limit"},
			 {"--limit-burst 10001", "bad --limit-burst `10001'"}});
}

// ---- statistic -----------------------------------------------------------------

TEST(Statistic, NthMode)
{
	// every 1 stores 1 - 1 = 0, and count is 0 - 0 = 0.
	korvan::Rule one = build("-m statistic --mode nth --every 1 --packet 0");
	const StatisticPayload &p = kvtest::payload<StatisticPayload>(one);
	EXPECT_EQ(p.mode, 1);
	EXPECT_EQ(p.every, 0u); // n - 1
	EXPECT_EQ(p.count, 0u);
	EXPECT_EQ(kvtest::save(one), " --mode nth --every 1 --packet 0");
	// Print drops the zero packet that save keeps.
	EXPECT_EQ(kvtest::print(one), " statistic mode nth every 1");

	// every 4 packet 1 stores 3, so count is 3 - 1 = 2; the "!" prints after the mode word.
	korvan::Rule inverted = build("-m statistic --mode nth ! --every 4 --packet 1");
	EXPECT_EQ(kvtest::payload<StatisticPayload>(inverted).count, 2u);
	EXPECT_EQ(kvtest::print(inverted), " statistic mode nth ! every 4 packet 1");
	EXPECT_EQ(kvtest::translate(inverted), "numgen inc mod 4 != 1");
	EXPECT_TRUE(kvtest::round_trips(inverted));
}

TEST(Statistic, RandomMode)
{
	// 0.25 x 2^31 = 536870912, read here through the every field; the "!" sets flags to 1.
	korvan::Rule rule = build("-m statistic --mode random ! --probability 0.25");
	EXPECT_EQ(kvtest::payload<StatisticPayload>(rule).flags, 1);
	EXPECT_EQ(kvtest::payload<StatisticPayload>(rule).every, 536870912u);
	EXPECT_EQ(kvtest::print(rule), " statistic mode random ! probability 0.25000000000");
	EXPECT_EQ(kvtest::save(rule), " --mode random ! --probability 0.25000000000");
	EXPECT_EQ(kvtest::translate(rule), std::nullopt);

	// The eleven printed decimals always read back to the same stored value.
	for (int i = 0; i <= 1000; ++i) {
		char text[32];
		// Thousandths from 0 to 1, each lowered by up to 6e-7, so most values fall off the
		// thousandths grid yet all stay between 0 and 1.
		std::snprintf(text, sizeof text, "%.7f", i / 1000.0 - (i % 7) * 1e-7);
		korvan::Rule r = build(std::string("-m statistic --mode random --probability ") + text);
		ASSERT_TRUE(kvtest::round_trips(r)) << text << " saved as" << kvtest::save(r);
	}
}

TEST(Statistic, Refusals)
{
	// These messages come from parse and the final check rather than from the option table.
	expect_refusals("statistic", KV_FAMILY_IPV4,
			{{"--mode foo", "Bad mode \"foo\""},
			 {"--mode random", "--probability must be specified when using random mode"},
			 {"--mode nth", "--every and --packet must be specified when using nth mode"},
			 {"--mode nth --every 3 --packet 3", "the --packet p must be 0 <= p <= n-1"}});
	// Ranges, pairing and exclusions come from the option table.
	for (const char *options : {"--mode random --probability 1.5", "--mode nth --every 0 --packet 0",
				    "--mode nth --every 2", "--mode random --probability 0.5 --every 2 --packet 0"})
		EXPECT_EQ(refusal(std::string("-m statistic ") + options).status, KV_PARAMETER_PROBLEM) << options;
}

} // namespace
