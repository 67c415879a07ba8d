// CT target and its NOTRACK records: event lists, zones, the fixed-size
// names, the revision differences and how NOTRACK rules are listed.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

// Mirrors the revision 1 and 2 payload (72 bytes), so tests can read every field by name.
struct CtPayload {
	uint16_t ct_flags;
	uint16_t zone;
	uint32_t ct_events;
	uint32_t exp_events;
	char helper[16];
	char timeout[32];
	uint8_t padding[4];
	uint64_t kernel_ref;
};
static_assert(sizeof(CtPayload) == 72);

const CtPayload &ct(const korvan::Rule &rule) { return kvtest::payload<CtPayload>(rule); }

// Prefixes "-j CT " and expects a parameter problem with exactly this message.
void expect_refused(const std::string &options, const std::string &message)
{
	kvtest::Fatal f = refusal("-j CT " + options);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << options;
	EXPECT_EQ(f.what(), message) << options;
}

TEST(CtTarget, EventListsAreExactNamesListedInTableOrder)
{
	// mark (bit 7), new (bit 0) and related (bit 1) give 0x80 | 0x1 | 0x2 = 0x83. Print and save
	// list them in table order, not in the order given.
	korvan::Rule rule = build("-j CT --ctevents mark,new,related --expevents new");
	EXPECT_EQ(ct(rule).ct_events, 0x83u);
	EXPECT_EQ(ct(rule).exp_events, 0x1u);
	EXPECT_EQ(kvtest::print(rule), " CT ctevents new,related,mark expevents new");
	EXPECT_EQ(kvtest::save(rule), " --ctevents new,related,mark --expevents new");
	EXPECT_TRUE(kvtest::round_trips(rule));

	korvan::Rule all = build("-j CT --ctevents "
				 "secmark,natseqinfo,mark,helper,protoinfo,assured,reply,destroy,related,new");
	// All ten connection events in reverse order still give bits 0 to 9, that is 0x3ff.
	EXPECT_EQ(ct(all).ct_events, 0x3ffu);
	EXPECT_TRUE(kvtest::round_trips(all));

	// Names are case-sensitive, and every comma piece must name an event, so an empty piece from a
	// trailing or doubled comma is refused. Expectation events know only "new".
	expect_refused("--ctevents NEW", "Unknown event type \"NEW\"");
	expect_refused("--ctevents new,", "Unknown event type \"\"");
	expect_refused("--ctevents new,,mark", "Unknown event type \"\"");
	expect_refused("--expevents related", "Unknown event type \"related\"");
}

TEST(CtTarget, ZonesNumberMarkAndDirections)
{
	korvan::Rule orig = build("-j CT --zone-orig 5");
	// 0x0004 is the original-direction bit. Print and save both add the "-orig" suffix.
	EXPECT_EQ(ct(orig).ct_flags, 0x0004);
	EXPECT_EQ(kvtest::print(orig), " CT zone-orig 5");
	EXPECT_EQ(kvtest::save(orig), " --zone-orig 5");

	// Both directions: both bits, the last zone, no suffix.
	// Both directions: both bits, the last zone, no suffix in print; save
	// names both options so that the bits read back.
	korvan::Rule both = build("-j CT --zone-orig 1 --zone-reply 2");
	// The second zone option overwrites the zone (1 becomes 2) but ORs in its own direction bit,
	// giving 0x0004 | 0x0008.
	EXPECT_EQ(ct(both).ct_flags, 0x000c);
	EXPECT_EQ(ct(both).zone, 2);
	EXPECT_EQ(kvtest::print(both), " CT zone 2");
	EXPECT_EQ(kvtest::save(both), " --zone-orig 2 --zone-reply 2");
	EXPECT_TRUE(kvtest::round_trips(both));
	EXPECT_EQ(kvtest::save(build("-j CT --zone-orig mark --zone-reply mark")),
		  " --zone-orig mark --zone-reply mark");

	// "mark" is matched without regard to case. 0x0018 is the mark bit plus the reply bit, and the
	// zone number is cleared to 0.
	korvan::Rule mark = build("-j CT --zone-reply MARK");
	EXPECT_EQ(ct(mark).ct_flags, 0x0018);
	EXPECT_EQ(ct(mark).zone, 0);
	EXPECT_EQ(kvtest::save(mark), " --zone-reply mark");
	EXPECT_TRUE(kvtest::round_trips(mark));

	// The zone is read with base detection, and 0xffff is the largest accepted value.
	EXPECT_EQ(ct(build("-j CT --zone 0xffff")).zone, 0xffff);
	// Zone 0 without the mark is no zone to print; save keeps the direction.
	korvan::Rule zero = build("-j CT --zone-orig 0");
	EXPECT_EQ(kvtest::print(zero), " CT");
	EXPECT_EQ(kvtest::save(zero), " --zone-orig 0");
	EXPECT_TRUE(kvtest::round_trips(zero));
	// A plain zone 0 sets no bit, so save has nothing to write.
	EXPECT_EQ(kvtest::save(build("-j CT --zone 0")), "");

	// These cover one past 0xffff, a non-number, trailing text and an empty argument.
	expect_refused("--zone 65536", "Cannot parse 65536 as a zone ID\n");
	expect_refused("--zone eleven", "Cannot parse eleven as a zone ID\n");
	expect_refused("--zone 5x", "Cannot parse 5x as a zone ID\n");
	expect_refused("--zone ''", "Cannot parse  as a zone ID\n");
}

TEST(CtTarget, NamesFillTheirFieldsAndNoMore)
{
	// Each field keeps room for a terminating zero: 15 helper characters or 31 timeout characters
	// fit, and one more is refused.
	const std::string helper15(15, 'h'), timeout31(31, 't');
	korvan::Rule rule = build("-j CT --notrack --helper " + helper15 + " --timeout " + timeout31);
	EXPECT_EQ(std::string(ct(rule).helper), helper15);
	EXPECT_EQ(std::string(ct(rule).timeout), timeout31);
	EXPECT_EQ(kvtest::print(rule), " CT notrack helper " + helper15 + " timeout " + timeout31);
	EXPECT_TRUE(kvtest::round_trips(rule));
	EXPECT_EQ(refusal("-j CT --helper " + helper15 + "h").status, KV_PARAMETER_PROBLEM);
	EXPECT_EQ(refusal("-j CT --timeout " + timeout31 + "t").status, KV_PARAMETER_PROBLEM);

	// A stored name that fills its field to the last byte ends there.
	CtPayload full{};
	std::memset(full.helper, 'x', sizeof full.helper);
	std::memset(full.timeout, 'y', sizeof full.timeout);
	korvan::Rule stored = kvtest::stored(korvan::Kind::target, "CT", 1, kvtest::bytes_of(full));
	// The stored helper and timeout are printed to the end of their fields (16 and 32 characters)
	// and no further.
	EXPECT_EQ(kvtest::print(stored), " CT helper " + std::string(16, 'x') + " timeout " + std::string(32, 'y'));
}

TEST(CtTarget, RevisionsDiffer)
{
	// Revision 0: no timeout option, a 40-byte payload, no translation.
	EXPECT_EQ(refusal("-j CT --timeout x", KV_FAMILY_IPV4, {{"CT", 0}}).status, KV_PARAMETER_PROBLEM);
	korvan::Rule r0 = build("-j CT --notrack --helper ftp", KV_FAMILY_IPV4, {{"CT", 0}});
	// 40 is the size of the revision 0 payload.
	EXPECT_EQ(r0.target->blob->blob_size, 32 + 40);
	// The revision 0 record has no translate callback, even with --notrack.
	EXPECT_EQ(kvtest::translate(r0), std::nullopt);
	EXPECT_TRUE(kvtest::round_trips(r0));

	// Revision 2 translates "no tracking" only, whatever else is set.
	EXPECT_EQ(kvtest::translate(build("-j CT --notrack --helper ftp --zone 3")), "notrack");
	EXPECT_EQ(kvtest::translate(build("-j CT --helper ftp")), std::nullopt);
	EXPECT_EQ(kvtest::print(build("-j CT")), " CT");
}

TEST(NotrackTarget, AliasRecordsBuildCtBlobs)
{
	korvan::Rule r2 = build("-j NOTRACK");
	// The NOTRACK alias record hands the kernel a CT revision 2 blob.
	EXPECT_STREQ(r2.target->blob->name, "CT");
	EXPECT_EQ(r2.target->blob->revision, 2);
	// 0x0003 is the no-tracking bit plus the alias bit. Because of the alias bit, save writes no
	// options and the rule's name comes out as NOTRACK.
	EXPECT_EQ(ct(r2).ct_flags, 0x0003);
	EXPECT_EQ(kvtest::print(r2), " NOTRACK");
	EXPECT_EQ(kvtest::save(r2), "");
	EXPECT_EQ(korvan::rule_save_text(r2), " -j NOTRACK");
	EXPECT_EQ(kvtest::translate(r2), "notrack");
	EXPECT_TRUE(kvtest::round_trips(r2));

	// Older revisions list as CT with --notrack.
	for (int revision : {0, 1}) {
		korvan::Rule old = build("-j NOTRACK", KV_FAMILY_IPV4, {{"NOTRACK", revision}});
		EXPECT_STREQ(old.target->blob->name, "CT");
		// Reads only the leading 16-bit flags word, which works for both payload sizes. Only the
		// no-tracking bit is set, so these rules list as CT with --notrack.
		EXPECT_EQ(kvtest::payload<uint16_t>(old), 0x0001);
		EXPECT_EQ(korvan::rule_save_text(old), " -j CT --notrack");
	}
}

TEST(NotrackTarget, StoredBlobsListByTheAliasBit)
{
	CtPayload p{};
	// A stored blob is listed by its alias bit alone, whichever way it was first written.
	p.ct_flags = 0x0003;
	korvan::Rule alias = kvtest::stored(korvan::Kind::target, "CT", 2, kvtest::bytes_of(p));
	EXPECT_EQ(korvan::rule_save_text(alias), " -j NOTRACK");
	p.ct_flags = 0x0001;
	korvan::Rule plain = kvtest::stored(korvan::Kind::target, "CT", 2, kvtest::bytes_of(p));
	EXPECT_EQ(korvan::rule_save_text(plain), " -j CT --notrack");
}

} // namespace
