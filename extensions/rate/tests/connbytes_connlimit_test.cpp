// connbytes and connlimit matches: ranges and their negation, direction and
// mode words, limits, grouping masks per family and grouping per revision.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

// Mirror of the connbytes payload so tests can read the stored bounds: two 64-bit ends, then one
// code byte each for what and direction.
struct ConnbytesPayload {
	uint64_t from, to;
	uint8_t what, direction, padding[6];
};

// The 16-byte mask lets one layout carry an IPv4 or an IPv6 prefix.
struct ConnlimitPayload {
	uint8_t mask[16];
	uint32_t limit, flags;
	uint8_t kernel_state[8];
};

// The all-ones value marks an open bound: "--connbytes 100" stores 100 up to OPEN.
constexpr uint64_t OPEN = UINT64_MAX;

// Builds a rule with the direction and mode words most cases leave at both and bytes.
korvan::Rule connbytes(const std::string &range, const char *dir = "both", const char *mode = "bytes")
{
	return build("-m connbytes " + range + " --connbytes-dir " + dir + " --connbytes-mode " + mode);
}

// Each refusal must be a parameter problem with exactly this message; family and revisions pass
// through for the connlimit cases.
void expect_refused(const std::string &line, const std::string &message, uint16_t family = KV_FAMILY_IPV4,
		    kvtest::Revisions revisions = {})
{
	kvtest::Fatal f = refusal(line, family, std::move(revisions));
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << line;
	EXPECT_EQ(f.what(), message) << line;
}

TEST(ConnbytesMatch, RangesAndTheirTranslations)
{
	// Each case gives the stored bounds, the saved range and the translated text. Negation is
	// stored by exchanging the bounds: "! 100:200" keeps from 200, to 100, and "! 100" keeps from
	// OPEN, to 100, which translates as "lt 100".
	const struct {
		const char *range;
		uint64_t from, to;
		const char *save;
		const char *xlate;
	} cases[] = {
		{"--connbytes 100", 100, OPEN, " --connbytes 100", "ct bytes ge 100"},
		{"--connbytes 100:", 100, OPEN, " --connbytes 100", "ct bytes ge 100"},
		{"--connbytes 5:5", 5, 5, " --connbytes 5:5", "ct bytes 5"},
		{"--connbytes 10:20", 10, 20, " --connbytes 10:20", "ct bytes 10-20"},
		{"! --connbytes 100:200", 200, 100, " ! --connbytes 100:200", "ct bytes != 100-200"},
		{"! --connbytes 100", OPEN, 100, " ! --connbytes 100", "ct bytes lt 100"},
		// "0" alone would read back as 0 to the open end.
		{"--connbytes 0:0", 0, 0, " --connbytes 0:0", "ct bytes 0"},
		{"--connbytes 0", 0, OPEN, " --connbytes 0", "ct bytes ge 0"},
		{"--connbytes 18446744073709551615", OPEN, OPEN, " --connbytes 18446744073709551615",
		 "ct bytes 18446744073709551615"},
	};
	for (const auto &c : cases) {
		korvan::Rule rule = connbytes(c.range);
		const ConnbytesPayload &p = kvtest::payload<ConnbytesPayload>(rule);
		EXPECT_EQ(p.from, c.from) << c.range;
		EXPECT_EQ(p.to, c.to) << c.range;
		// Save always appends mode and then direction, the reverse of the order connbytes() builds
		// them in.
		EXPECT_EQ(kvtest::save(rule), std::string(c.save) + " --connbytes-mode bytes --connbytes-dir both")
			<< c.range;
		EXPECT_EQ(kvtest::translate(rule), c.xlate) << c.range;
		std::string why;
		EXPECT_TRUE(kvtest::round_trips(rule, &why)) << c.range << ": " << why;
	}
	// Print spells the mode and direction as words after the range, with the "!" before the match
	// name.
	EXPECT_EQ(kvtest::print(connbytes("! --connbytes 100:200", "reply", "avgpkt")),
		  " ! connbytes 100:200 connbytes mode avgpkt connbytes direction reply");
	// A direction other than both shows up in the translation ahead of the mode word.
	EXPECT_EQ(kvtest::translate(connbytes("--connbytes 1:2", "original", "packets")), "ct original packets 1-2");
}

TEST(ConnbytesMatch, Refusals)
{
	// Reversed bounds are refused rather than exchanged; only "!" exchanges them.
	expect_refused("-m connbytes --connbytes 200:100 --connbytes-dir both --connbytes-mode bytes",
		       "200 should be less than 100");
	// "not exactly 5" has no payload: equal bounds exchanged are still 5..5.
	expect_refused("-m connbytes ! --connbytes 5:5 --connbytes-dir both --connbytes-mode bytes",
		       "connbytes: cannot negate the single value 5; give a range of two different bounds");
	// Direction and mode words match with their exact spelling: "Both" and the singular "packet"
	// are refused.
	expect_refused("-m connbytes --connbytes 1 --connbytes-dir Both --connbytes-mode bytes",
		       "Unknown --connbytes-dir `Both'");
	expect_refused("-m connbytes --connbytes 1 --connbytes-dir both --connbytes-mode packet",
		       "Unknown --connbytes-mode `packet'");
	// A rule without --connbytes-mode is refused as well.
	EXPECT_EQ(refusal("-m connbytes --connbytes 1 --connbytes-dir both").status, KV_PARAMETER_PROBLEM);
}

TEST(ConnbytesMatch, StoredCodesWithoutWords)
{
	// Codes 7 and 9 name no word, so print falls back to "unknown" and translate gives nothing.
	ConnbytesPayload p{1, 2, 7, 9, {}};
	korvan::Rule rule = kvtest::stored(korvan::Kind::match, "connbytes", 0, kvtest::bytes_of(p));
	EXPECT_EQ(kvtest::print(rule), " connbytes 1:2 connbytes mode unknown connbytes direction unknown");
	EXPECT_EQ(kvtest::translate(rule), std::nullopt);
}

// ---- connlimit -------------------------------------------------------------------

const ConnlimitPayload &limit(const korvan::Rule &rule) { return kvtest::payload<ConnlimitPayload>(rule); }

TEST(ConnlimitMatch, LimitsAndTheirNegation)
{
	korvan::Rule above = build("-m connlimit --connlimit-above 2");
	EXPECT_EQ(limit(above).limit, 2u);
	EXPECT_EQ(limit(above).flags, 0u);
	// The IPv4 default mask of 32 is printed and saved, and save names the source grouping
	// explicitly.
	EXPECT_EQ(kvtest::print(above), " #conn src/32 > 2");
	EXPECT_EQ(kvtest::save(above), " --connlimit-above 2 --connlimit-mask 32 --connlimit-saddr");
	EXPECT_TRUE(kvtest::round_trips(above));

	korvan::Rule upto = build("-m connlimit --connlimit-upto 2");
	korvan::Rule not_above = build("-m connlimit ! --connlimit-above 2");
	// upto and "! above" store the same first 24 bytes: mask, limit and flags, with the kernel's
	// bytes left out.
	EXPECT_EQ(std::memcmp(&limit(upto), &limit(not_above), 24), 0);
	// upto sets flag 0x1; "! upto" clears it and ends with the same flags as a plain above.
	EXPECT_EQ(limit(upto).flags, 0x1u);
	EXPECT_EQ(limit(build("-m connlimit ! --connlimit-upto 2")).flags, 0u);

	// A mask alone, with neither limit, is refused.
	expect_refused("-m connlimit --connlimit-mask 24",
		       "You must specify \"--connlimit-above\" or \"--connlimit-upto\".");
	// Giving both above and upto is refused.
	EXPECT_EQ(refusal("-m connlimit --connlimit-above 1 --connlimit-upto 1").status, KV_PARAMETER_PROBLEM);
}

TEST(ConnlimitMatch, MasksPerFamily)
{
	korvan::Rule v4 = build("-m connlimit --connlimit-upto 3 --connlimit-mask 24");
	EXPECT_EQ(kvtest::print(v4), " #conn src/24 <= 3");
	EXPECT_TRUE(kvtest::round_trips(v4));
	EXPECT_EQ(kvtest::print(build("-m connlimit --connlimit-upto 3 --connlimit-mask 0")), " #conn src/0 <= 3");
	// IPv4 masks run from 0 to 32; 33 is refused.
	EXPECT_EQ(refusal("-m connlimit --connlimit-upto 3 --connlimit-mask 33").status, KV_PARAMETER_PROBLEM);

	korvan::Rule v6 = build("-m connlimit --connlimit-above 1 --connlimit-mask 64", KV_FAMILY_IPV6);
	EXPECT_EQ(kvtest::print(v6), " #conn src/64 > 1");
	EXPECT_TRUE(kvtest::round_trips(v6));
	// Without --connlimit-mask an IPv6 rule takes a 128-bit mask.
	korvan::Rule v6_default = build("-m connlimit --connlimit-above 1", KV_FAMILY_IPV6);
	EXPECT_EQ(kvtest::print(v6_default), " #conn src/128 > 1");
	EXPECT_TRUE(kvtest::round_trips(v6_default));
	// Prefix lengths off byte and word boundaries print back unchanged.
	for (unsigned int bits : {1u, 31u, 33u, 65u, 127u}) {
		korvan::Rule rule = build("-m connlimit --connlimit-above 1 --connlimit-mask " + std::to_string(bits),
					  KV_FAMILY_IPV6);
		EXPECT_EQ(kvtest::print(rule), " #conn src/" + std::to_string(bits) + " > 1");
	}
}

TEST(ConnlimitMatch, GroupingByDestinationNeedsRevision1)
{
	korvan::Rule daddr = build("-m connlimit --connlimit-above 1 --connlimit-daddr");
	// --connlimit-daddr sets flag 0x2 and prints the grouping as dst.
	EXPECT_EQ(limit(daddr).flags, 0x2u);
	EXPECT_EQ(kvtest::print(daddr), " #conn dst/32 > 1");
	EXPECT_EQ(kvtest::save(daddr), " --connlimit-above 1 --connlimit-mask 32 --connlimit-daddr");
	EXPECT_TRUE(kvtest::round_trips(daddr));

	// With revision 0 pinned, either grouping word is refused, both with the daddr message.
	const kvtest::Revisions r0 = {{"connlimit", 0}};
	for (const char *grouping : {"--connlimit-daddr", "--connlimit-saddr"})
		expect_refused(std::string("-m connlimit --connlimit-above 1 ") + grouping,
			       "kv_connlimit.0 does not support --connlimit-daddr", KV_FAMILY_IPV4, r0);
	korvan::Rule old = build("-m connlimit --connlimit-above 1", KV_FAMILY_IPV6, r0);
	// Revision 0 saves no grouping word, only the limit and the mask.
	EXPECT_EQ(kvtest::save(old), " --connlimit-above 1 --connlimit-mask 128");
	EXPECT_TRUE(kvtest::round_trips(old));
	// Both grouping words together are refused.
	EXPECT_EQ(refusal("-m connlimit --connlimit-above 1 --connlimit-saddr --connlimit-daddr").status,
		  KV_PARAMETER_PROBLEM);
}

} // namespace
