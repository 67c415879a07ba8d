// LTQUEUE target: what each revision stores for the queue options, the
// balance range checks, and the listing of stored payloads.
#include "plugin_harness.hpp"

namespace {

// Mirrors the stored LTQUEUE record so the tests can read its fields back; from the cases below,
// flags bit 1 means bypass and bit 2 means cpu-fanout.
struct LtqueuePayload {
	uint16_t queue_num;
	uint16_t queues_total;
	uint16_t flags;
	uint16_t padding;
};
static_assert(sizeof(LtqueuePayload) == 8);

// Pins the LTQUEUE revision, always on IPv4, so each case is parsed by that revision's record
// alone.
korvan::Rule build_rev(int revision, const std::string &options)
{
	return kvtest::build("-j LTQUEUE " + options, KV_FAMILY_IPV4, {{"LTQUEUE", revision}});
}

kvtest::Fatal refusal_rev(int revision, const std::string &options)
{
	return kvtest::refusal("-j LTQUEUE " + options, KV_FAMILY_IPV4, {{"LTQUEUE", revision}});
}

TEST(Ltqueue, WhatEachRevisionStores)
{
	struct Case {
		int revision;
		const char *options;
		LtqueuePayload expected;
		const char *print;
	};
	// A balance a:b stores queue_num a and total b-a+1, so 0:3 gives 4 and 1:65535 gives 65535.
	// Revision 0 stores no total, while revisions 1 and up default it to 1. Revision 1 drops both
	// flags, and revision 2 keeps only bypass.
	const Case cases[] = {
		{0, "", {0, 0, 0, 0}, " LTQUEUE num 0"},
		{0, "--queue-num 9 --queue-bypass", {9, 0, 0, 0}, " LTQUEUE num 9"},
		{1, "", {0, 1, 0, 0}, " LTQUEUE num 0"},
		{1, "--queue-balance 0:3 --queue-bypass --queue-cpu-fanout", {0, 4, 0, 0}, " LTQUEUE balance 0:3"},
		{2,
		 "--queue-balance 2:3 --queue-bypass --queue-cpu-fanout",
		 {2, 2, 1, 0},
		 " LTQUEUE balance 2:3 bypass"},
		{3, "--queue-num 5 --queue-bypass", {5, 1, 1, 0}, " LTQUEUE num 5 bypass"},
		{3,
		 "--queue-balance 1:65535 --queue-cpu-fanout",
		 {1, 65535, 2, 0},
		 " LTQUEUE balance 1:65535 cpu-fanout"},
	};
	for (const Case &c : cases) {
		korvan::Rule rule = build_rev(c.revision, c.options);
		const LtqueuePayload &p = kvtest::payload<LtqueuePayload>(rule);
		SCOPED_TRACE(std::to_string(c.revision) + " " + c.options);
		EXPECT_EQ(p.queue_num, c.expected.queue_num);
		EXPECT_EQ(p.queues_total, c.expected.queues_total);
		EXPECT_EQ(p.flags, c.expected.flags);
		EXPECT_EQ(kvtest::print(rule), c.print);
		std::string why;
		// The saved text must parse back to the same payload; `why` receives the reason when it
		// does not.
		EXPECT_TRUE(kvtest::round_trips(rule, &why)) << why;
	}
}

TEST(Ltqueue, BalanceRefusals)
{
	const std::pair<const char *, const char *> cases[] = {
		{"--queue-balance 7", "Bad range \"7\""},
		{"--queue-balance 3:3", "3 should be less than 3"},
		{"--queue-balance 4:3", "4 should be less than 3"},
		// The 16-bit total cannot hold 65536 queues.
		{"--queue-balance 0:65535", "LTQUEUE target: --queue-balance 0:65535 spans more than 65535 queues"},
	};
	// Revisions 1 to 3 refuse with the same messages; revision 0 refuses any balance before
	// checking the range.
	for (int revision = 1; revision <= 3; ++revision) {
		for (const auto &[options, message] : cases) {
			kvtest::Fatal f = refusal_rev(revision, options);
			EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << options;
			EXPECT_STREQ(f.what(), message) << options;
		}
	}
	EXPECT_STREQ(refusal_rev(0, "--queue-balance 1:2").what(),
		     "LTQUEUE target: --queue-balance not supported (kernel too old?)");
	// Revision 3 refuses cpu-fanout without a balance, and refuses a queue number together with a
	// balance.
	EXPECT_EQ(refusal_rev(3, "--queue-cpu-fanout").status, KV_PARAMETER_PROBLEM);
	EXPECT_EQ(refusal_rev(3, "--queue-num 1 --queue-balance 2:3").status, KV_PARAMETER_PROBLEM);
}

TEST(Ltqueue, StoredPayloads)
{
	// Revision 0 has no total: whatever sits there is no range.
	korvan::Rule r0 =
		kvtest::stored(korvan::Kind::target, "LTQUEUE", 0, kvtest::bytes_of(LtqueuePayload{3, 5, 3, 0}));
	// The total of 5 and the flags of 3 are both ignored, so only the number is saved.
	EXPECT_EQ(kvtest::save(r0), " --queue-num 3");
	// A total of 0 lists as the single queue.
	korvan::Rule none =
		kvtest::stored(korvan::Kind::target, "LTQUEUE", 1, kvtest::bytes_of(LtqueuePayload{3, 0, 0, 0}));
	EXPECT_EQ(kvtest::print(none), " LTQUEUE num 3");
	// Revision 2 knows only the bypass bit.
	korvan::Rule r2 =
		kvtest::stored(korvan::Kind::target, "LTQUEUE", 2, kvtest::bytes_of(LtqueuePayload{1, 1, 2, 0}));
	// Flag value 2 is the cpu-fanout bit, which revision 2 neither saves nor translates; a total
	// of 1 is a single queue.
	EXPECT_EQ(kvtest::save(r2), " --queue-num 1");
	EXPECT_EQ(kvtest::translate(r2), "queue num 1 ");
}

} // namespace
