// RATEEST target: time text with units, the interval and averaging
// exponents, the listing of stored payloads, and estimator names shared
// with the rateest match.
#include "plugin_harness.hpp"

#include <tuple>

namespace {

using kvtest::build;

struct RateestTargetPayload {
	char name[16];
	int8_t interval;
	uint8_t ewma_log;
	uint8_t padding[6];
	uint8_t kernel_state[8];
};
static_assert(sizeof(RateestTargetPayload) == 32);

korvan::Rule estimator(const std::string &interval, const std::string &ewmalog)
{
	return build("-j RATEEST --rateest-name e --rateest-interval " + interval + " --rateest-ewmalog " + ewmalog);
}

TEST(RateestTarget, IntervalRoundsUpToAKernelInterval)
{
	// Each with an averaging time a few intervals long.
	const std::tuple<const char *, const char *, int> cases[] = {
		{"100", "1ms", -2},
		{"250ms", "1s", -2},
		{"250001us", "2s", -1},
		{"0.5SEC", "2s", -1},
		{"1s", "4s", 0},
		{"1000001", "8s", 1},
		{"2secs", "8s", 1},
		{"4000msecs", "16s", 2},
		{"8s", "32s", 3},
		// 8.000001 x 1000000 is 8000000.99..., whose integer part is 8s.
		{"8.000001s", "32s", 3},
		{"8000000usecs", "32s", 3},
	};
	for (const auto &[text, ewmalog, exponent] : cases)
		EXPECT_EQ(kvtest::payload<RateestTargetPayload>(estimator(text, ewmalog)).interval, exponent) << text;

	kvtest::Fatal large =
		kvtest::refusal("-j RATEEST --rateest-name e --rateest-interval 8000001 --rateest-ewmalog 1000s");
	EXPECT_EQ(large.status, KV_PARAMETER_PROBLEM);
	EXPECT_STREQ(large.what(), "RATEEST: interval value is too large");
}

TEST(RateestTarget, AveragingExponent)
{
	// -250000/ln(0.5) = 360674 <= 500000 < -250000/ln(0.75) = 869015.
	EXPECT_EQ(kvtest::payload<RateestTargetPayload>(estimator("250ms", "0.5s")).ewma_log, 1);
	EXPECT_EQ(kvtest::payload<RateestTargetPayload>(estimator("250ms", "360674")).ewma_log, 1);
	EXPECT_EQ(kvtest::payload<RateestTargetPayload>(estimator("250ms", "869015")).ewma_log, 2);
	// The unrounded interval counts: 100us with 1ms gives 2^3.
	EXPECT_EQ(kvtest::payload<RateestTargetPayload>(estimator("100", "1ms")).ewma_log, 3);

	// Too small for 2^1, and (with a zero interval) too large for 2^31.
	for (const auto &[interval, ewmalog] : {std::pair{"250ms", "360673"}, {"250ms", "0"}, {"0", "1"}}) {
		kvtest::Fatal f = kvtest::refusal("-j RATEEST --rateest-name e --rateest-interval " +
						  std::string(interval) + " --rateest-ewmalog " + ewmalog);
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << ewmalog;
		EXPECT_STREQ(f.what(), "RATEEST: ewmalog value is out of range") << ewmalog;
	}
	// 100us with 4295s gives 2^25 of the 250ms the kernel samples at: an
	// averaging time (8388608s) that save could write but no rule can give,
	// so the rule is refused rather than stored unrestorable.
	kvtest::Fatal wide =
		kvtest::refusal("-j RATEEST --rateest-name e --rateest-interval 100 --rateest-ewmalog 4294967295");
	EXPECT_EQ(wide.status, KV_PARAMETER_PROBLEM);
	EXPECT_STREQ(wide.what(), "RATEEST: ewmalog value is out of range");
}

TEST(RateestTarget, BadTimeText)
{
	// Times beyond 32 bits of microseconds are refused, not wrapped.
	for (const char *text : {"1x", "s", "", "-1s", "4295s", "nan", "1 s"}) {
		kvtest::Fatal f =
			kvtest::refusal("-j RATEEST --rateest-name e --rateest-interval 1s --rateest-ewmalog '" +
					std::string(text) + "'");
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << text;
		EXPECT_EQ(f.what(), "RATEEST: bad ewmalog value \"" + std::string(text) + "\"") << text;
	}
	EXPECT_STREQ(kvtest::refusal("-j RATEEST --rateest-name e --rateest-interval 2min --rateest-ewmalog 1s").what(),
		     "RATEEST: bad interval value \"2min\"");
	EXPECT_EQ(kvtest::refusal("-j RATEEST --rateest-name e --rateest-interval 1s").status, KV_PARAMETER_PROBLEM);
}

TEST(RateestTarget, Listing)
{
	korvan::Rule rule = estimator("250ms", "0.5s");
	EXPECT_EQ(kvtest::print(rule), " name e interval 250.0ms ewmalog 500.0ms");
	EXPECT_EQ(kvtest::save(rule), " --rateest-name e --rateest-interval 250.0ms --rateest-ewmalog 500.0ms");
	EXPECT_FALSE(kvtest::translate(rule).has_value());
	for (const auto &[interval, ewmalog] : {std::pair{"1s", "16s"}, {"8s", "4000s"}, {"100", "1ms"}}) {
		std::string why;
		EXPECT_TRUE(kvtest::round_trips(estimator(interval, ewmalog), &why)) << interval << why;
	}

	// A large stored exponent prints its real averaging time (2^30 x 8s),
	// not one wrapped at 32 bits.
	RateestTargetPayload p{};
	std::memcpy(p.name, "0123456789abcdef", 16); // the field full, no terminator
	p.interval = 3;
	p.ewma_log = 30;
	korvan::Rule stored = kvtest::stored(korvan::Kind::target, "RATEEST", 0, kvtest::bytes_of(p));
	EXPECT_EQ(kvtest::print(stored), " name 0123456789abcdef interval 8.0s ewmalog 8589934592.0s");
}

TEST(RateestTarget, SharesEstimatorNamesWithTheMatch)
{
	korvan::Rule rule =
		build("-m rateest --rateest fifteen-chars-1 --rateest-bps 1mbit --rateest-gt "
		      "-j RATEEST --rateest-name fifteen-chars-1 --rateest-interval 1s --rateest-ewmalog 4s");
	const char *match_name = reinterpret_cast<const char *>(rule.matches.front().blob.get()) + KV_BLOB_HEADER_SIZE;
	const char *target_name = reinterpret_cast<const char *>(rule.target->blob.get()) + KV_BLOB_HEADER_SIZE;
	EXPECT_STREQ(match_name, "fifteen-chars-1");
	EXPECT_EQ(std::memcmp(match_name, target_name, 16), 0);
	std::string why;
	EXPECT_TRUE(kvtest::round_trips(rule, &why)) << why;

	// A sixteenth character: the target's field refuses it, the match keeps
	// the first fifteen.
	EXPECT_EQ(
		kvtest::refusal("-j RATEEST --rateest-name sixteen-chars-12 --rateest-interval 1s --rateest-ewmalog 4s")
			.status,
		KV_PARAMETER_PROBLEM);
	korvan::Rule match = build("-m rateest --rateest sixteen-chars-12 --rateest-pps --rateest-lt");
	EXPECT_STREQ(reinterpret_cast<const char *>(match.matches.front().blob.get()) + KV_BLOB_HEADER_SIZE,
		     "sixteen-chars-1");
	EXPECT_EQ(kvtest::refusal("-j RATEEST --rateest-name '' --rateest-interval 1s --rateest-ewmalog 4s").status,
		  KV_PARAMETER_PROBLEM);
}

} // namespace
