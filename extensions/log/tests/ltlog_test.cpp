// LTLOG target: the copy length and its two options, the prefix field, and
// the listing forms of stored payloads.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;

struct LtlogPayload {
	uint32_t copy_len;
	uint16_t group;
	uint16_t threshold;
	uint16_t flags;
	uint16_t padding1;
	char prefix[64];
	uint8_t padding2[4];
};
static_assert(sizeof(LtlogPayload) == 80);

constexpr uint16_t COPY_LEN_SET = 1;

TEST(Ltlog, SizeSetsTheCopyLengthRangeOnlyStoresIt)
{
	korvan::Rule size = build("-j LTLOG --ltlog-size 128");
	EXPECT_EQ(kvtest::payload<LtlogPayload>(size).copy_len, 128u);
	EXPECT_EQ(kvtest::payload<LtlogPayload>(size).flags, COPY_LEN_SET);
	EXPECT_EQ(kvtest::save(size), " --ltlog-size 128");
	EXPECT_EQ(kvtest::translate(size), "log snaplen 128 group 0 ");

	// A size of 0 is a valid copy length and must survive the listing.
	korvan::Rule zero = build("-j LTLOG --ltlog-size 0");
	EXPECT_EQ(kvtest::payload<LtlogPayload>(zero).flags, COPY_LEN_SET);
	EXPECT_TRUE(kvtest::round_trips(zero));

	testing::internal::CaptureStderr();
	korvan::Rule range = build("-j LTLOG --ltlog-range 128");
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "warn: --ltlog-range has never worked and is no longer supported, please use --ltlog-size insted\n");
	EXPECT_EQ(kvtest::payload<LtlogPayload>(range).copy_len, 128u);
	EXPECT_EQ(kvtest::payload<LtlogPayload>(range).flags, 0u);
	EXPECT_EQ(kvtest::save(range), " --ltlog-range 128");
	EXPECT_EQ(kvtest::translate(range), "log group 0 ");

	EXPECT_EQ(kvtest::refusal("-j LTLOG --ltlog-size 1 --ltlog-range 2").status, KV_PARAMETER_PROBLEM);
}

TEST(Ltlog, PrefixChecksAndQuoting)
{
	// The host refuses control characters before the target's own
	// line-feed check; either way the rule is refused with code 2.
	EXPECT_EQ(kvtest::refusal("-j LTLOG --ltlog-prefix 'a\nb'").status, KV_PARAMETER_PROBLEM);
	EXPECT_EQ(kvtest::refusal("-j LTLOG --ltlog-prefix ''").status, KV_PARAMETER_PROBLEM);
	EXPECT_EQ(kvtest::refusal("-j LTLOG --ltlog-prefix " + std::string(64, 'x')).status, KV_PARAMETER_PROBLEM);
	EXPECT_TRUE(kvtest::round_trips(build("-j LTLOG --ltlog-prefix " + std::string(63, 'x'))));

	korvan::Rule quoted = build("-j LTLOG --ltlog-prefix 'say \"hi\"' --ltlog-group 3");
	EXPECT_EQ(kvtest::print(quoted), " ltlog-prefix  \"say \\\"hi\\\"\" ltlog-group 3");
	EXPECT_EQ(kvtest::translate(quoted), "log prefix \"say \"hi\"\" group 3 ");
	// In a double-quoted context the prefix's own quotes are escaped too.
	EXPECT_EQ(kvtest::translate(quoted, true), "log prefix \\\"say \\\"hi\\\"\\\" group 3 ");
	EXPECT_TRUE(kvtest::round_trips(quoted));
}

TEST(Ltlog, StoredPayloads)
{
	// A kernel payload may fill the prefix field to its last byte.
	LtlogPayload full{};
	std::memset(full.prefix, 'p', sizeof full.prefix);
	full.threshold = 9;
	korvan::Rule rule = kvtest::stored(korvan::Kind::target, "LTLOG", 0, kvtest::bytes_of(full));
	EXPECT_EQ(kvtest::save(rule), " --ltlog-prefix  \"" + std::string(64, 'p') + "\" --ltlog-threshold 9");

	// Without COPY_LEN_SET a non-zero length is the obsolete range.
	LtlogPayload range{};
	range.copy_len = 5;
	range.group = 65535;
	rule = kvtest::stored(korvan::Kind::target, "LTLOG", 0, kvtest::bytes_of(range));
	EXPECT_EQ(kvtest::print(rule), " ltlog-group 65535 ltlog-range 5");
	EXPECT_EQ(kvtest::translate(rule), "log group 65535 ");
}

} // namespace
