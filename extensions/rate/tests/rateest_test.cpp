// rateest match: rate text with units, options whose value is optional,
// the final check, and print/save of the three comparison modes.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;

// Two 16-byte names, then flags, mode and four 32-bit rates, padding and the kernel's bytes: 72 in
// all.
struct RateestPayload {
	char name1[16];
	char name2[16];
	uint16_t flags;
	uint16_t mode;
	uint32_t bps1;
	uint32_t pps1;
	uint32_t bps2;
	uint32_t pps2;
	uint8_t padding[4];
	uint8_t kernel_state[16];
};
static_assert(sizeof(RateestPayload) == 72);

const RateestPayload &payload_of(const korvan::Rule &rule) { return kvtest::payload<RateestPayload>(rule); }

TEST(Rateest, RateTextToBytesPerSecond)
{
	// Rate text counts bits per second unless the unit names bytes, and is stored in bytes: "8"
	// stores 1, "1.5" stores 0.1875 cut to 0, "1Kibit" stores 1024 / 8 = 128, and 34359738360 bits
	// is 4294967295 bytes, the largest value that fits.
	const std::pair<const char *, uint32_t> rates[] = {
		{"10mbit", 1250000},
		{"1.5", 0},
		{"8", 1},
		{"1kbit", 125},
		{"1Kibit", 128},
		{"1KiBps", 1024},
		{"2kbps", 2000},
		{"1MBPS", 1000000},
		{"0.5gbit", 62500000},
		{"34359738360", 4294967295u},
	};
	for (const auto &[text, bytes] : rates) {
		korvan::Rule rule =
			build(std::string("-m rateest --rateest e --rateest-bps ") + text + " --rateest-gt");
		// The single-rate option --rateest-bps stores its value in bps2.
		EXPECT_EQ(payload_of(rule).bps2, bytes) << text;
	}
	// Rates that do not fit the 32-bit field are refused, not cut.
	for (const char *text : {"5furlong", "x", "40gbit", "4GiBps", "34359738368", "nan", "inf", "10 mbit"}) {
		// 34359738368 bits is 2^32 bytes, one past the field, as are 40gbit and 4GiBps; nan, inf
		// and a space before the unit are refused with the same message.
		kvtest::Fatal f = kvtest::refusal(std::string("-m rateest --rateest e --rateest-bps1 '") + text +
						  "' --rateest-gt");
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << text;
		EXPECT_EQ(f.what(), std::string("rateest: could not parse rate `") + text + "'") << text;
	}
	// Packet rates must be whole, so 1.5 is refused with the pps message.
	EXPECT_STREQ(kvtest::refusal("-m rateest --rateest e --rateest-pps 1.5 --rateest-gt").what(),
		     "rateest: could not parse pps `1.5'");
}

TEST(Rateest, OptionalValueWords)
{
	// Followed by another option or by "!", a rate option takes no value.
	korvan::Rule bare = build("-m rateest --rateest e --rateest-bps --rateest-pps ! --rateest-lt");
	// Each bare option still sets its flag bit; the rate stays 0 and --rateest-lt stores mode 2.
	EXPECT_EQ(payload_of(bare).flags, 0x10 | 0x20 | 0x01 | 0x02);
	EXPECT_EQ(payload_of(bare).bps2, 0u);
	EXPECT_EQ(payload_of(bare).mode, 2);

	// Options may come in any order, --rateest-delta ahead of the names; --rateest-eq stores mode
	// 1.
	korvan::Rule valued =
		build("-m rateest --rateest-pps1 7 --rateest-delta --rateest e --rateest-pps2 9 --rateest-eq");
	EXPECT_EQ(payload_of(valued).pps1, 7u);
	EXPECT_EQ(payload_of(valued).pps2, 9u);
	EXPECT_EQ(payload_of(valued).mode, 1);
}

TEST(Rateest, NamesAndRefusals)
{
	// A 17-character name keeps its first 15 characters, leaving the last byte for the terminator.
	korvan::Rule longname = build("-m rateest --rateest abcdefghijklmnopq --rateest-bps --rateest-gt");
	EXPECT_EQ(std::string(payload_of(longname).name1), "abcdefghijklmno");

	// Each case must fail as a parameter problem with exactly this message: a missing estimator,
	// rate or relation, a name or rate option given twice, a "!" on an option that refuses it, or
	// an empty name.
	const std::pair<const char *, const char *> cases[] = {
		{"", "rateest match: you need to specify some flags"},
		{"--rateest-bps 1 --rateest-gt",
		 "rateest match: you need to specify an estimator with --rateest1 or --rateest"},
		{"--rateest e --rateest-gt", "rateest match: you need to specify --rateest-bps or --rateest-pps"},
		// Stored without a relation, the rule could never be listed.
		{"--rateest e --rateest-bps 1",
		 "rateest match: you need to specify --rateest-lt, --rateest-gt or --rateest-eq"},
		{"--rateest e --rateest1 f", "rateest: can't specify --rateest1 twice"},
		{"--rateest2 e --rateest2 f", "rateest: can't specify --rateest2 twice"},
		{"! --rateest2 e", "rateest: rateest can't be inverted"},
		{"! --rateest-bps", "rateest: rateest-bps can't be inverted"},
		{"! --rateest-pps1", "rateest: rateest-pps can't be inverted"},
		{"! --rateest-delta", "rateest: rateest-delta can't be inverted"},
		{"--rateest-bps --rateest-bps2", "rateest: can't specify --rateest-bps2 twice"},
		{"--rateest-pps1 --rateest-pps1", "rateest: can't specify --rateest-pps1 twice"},
		{"--rateest-delta --rateest-delta", "rateest: can't specify --rateest-delta twice"},
		{"--rateest ''", "rateest: --rateest1 needs an estimator name"},
		// A relation may repeat only as it stands, "!" included.
		{"--rateest-gt ! --rateest-gt", "rateest: can't specify lt/gt/eq twice"},
		{"--rateest-gt --rateest-lt --rateest-gt", "rateest: can't specify lt/gt/eq twice"},
	};
	for (const auto &[options, message] : cases) {
		kvtest::Fatal f = kvtest::refusal(std::string("-m rateest ") + options);
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << options;
		EXPECT_STREQ(f.what(), message) << options;
	}
	// A later, different relation replaces the earlier one.
	EXPECT_EQ(payload_of(build("-m rateest --rateest e --rateest-pps --rateest-lt --rateest-eq")).mode, 1);
}

TEST(Rateest, ListingOfTheThreeModes)
{
	struct Case {
		const char *options, *print, *save;
	};
	// Save writes options in its own order, not the order given, and print rounds bit rates to
	// Kbit or Mbit: 1mbit prints as 1000Kbit. With two names, print writes the second after the
	// relation.
	const Case cases[] = {
		{"--rateest e1 --rateest-gt --rateest-bps 1mbit", " rateest match e1 bps 1000Kbit gt",
		 " --rateest e1 --rateest-gt --rateest-bps 1000Kbit"},
		{"--rateest e1 --rateest-bps 2gbit --rateest-pps 5 ! --rateest-lt",
		 " rateest match e1 bps 2000Mbit ! lt pps ! lt 5",
		 " --rateest e1 ! --rateest-lt --rateest-bps 2000Mbit ! --rateest-lt --rateest-pps 5"},
		{"--rateest1 a --rateest2 b --rateest-pps --rateest-eq", " rateest match a pps eq b pps",
		 " --rateest1 a --rateest-eq --rateest-pps --rateest2 b"},
		{"--rateest-delta --rateest1 a --rateest-bps1 8 --rateest-bps2 16 --rateest2 b --rateest-gt",
		 " rateest match a delta bps 8bit gt b bps 16bit",
		 " --rateest-delta --rateest1 a --rateest-bps1 8bit --rateest-gt --rateest-bps2 16bit --rateest2 b"},
		{"--rateest-delta --rateest a --rateest-pps1 1 --rateest-pps2 2 --rateest-lt",
		 " rateest match a delta pps 1 lt 2",
		 " --rateest-delta --rateest a --rateest-pps1 1 --rateest-lt --rateest-pps2 2"},
	};
	for (const Case &c : cases) {
		korvan::Rule rule = build(std::string("-m rateest ") + c.options);
		EXPECT_EQ(kvtest::print(rule), c.print) << c.options;
		EXPECT_EQ(kvtest::save(rule), c.save) << c.options;
		std::string why;
		EXPECT_TRUE(kvtest::round_trips(rule, &why)) << c.options << why;
		// None of the modes has a translation.
		EXPECT_FALSE(kvtest::translate(rule).has_value());
	}
	// With true as the extra argument, print gives the stored byte count, 1250000, instead of a
	// unit word.
	EXPECT_EQ(kvtest::print(build("-m rateest --rateest e --rateest-bps 10mbit --rateest-gt"), true),
		  " rateest match e bps 1250000 gt");
}

TEST(Rateest, SaveKeepsEveryByteRate)
{
	// Print rounds to whole Kbit/Mbit; save must read back the same bytes.
	for (uint64_t bits : {1000009ull, 8000000ull, 123456789ull, 1000000008ull, 9999999992ull, 34359738360ull}) {
		// Print's rounding to Kbit or Mbit would lose low bits, so each of these bit counts is
		// checked through save.
		korvan::Rule rule =
			build("-m rateest --rateest e --rateest-bps " + std::to_string(bits) + " --rateest-gt");
		std::string why;
		EXPECT_TRUE(kvtest::round_trips(rule, &why)) << bits << why;
	}
	// 1000009 bits stores 125001 bytes after truncation, and save writes that back as 125001 x 8 =
	// 1000008bit.
	EXPECT_EQ(kvtest::save(build("-m rateest --rateest e --rateest-bps 1000009 --rateest-gt")),
		  " --rateest e --rateest-gt --rateest-bps 1000008bit");
}

TEST(Rateest, StoredRuleWithoutRelation)
{
	// A hand-built payload with flags set but mode left at 0 names no relation.
	RateestPayload p{};
	std::strcpy(p.name1, "e");
	p.flags = 0x12;
	korvan::Rule rule = kvtest::stored(korvan::Kind::match, "rateest", 0, kvtest::bytes_of(p));
	// Print must throw rather than list the rule, and the error is not a parameter problem.
	try {
		kvtest::print(rule);
		ADD_FAILURE() << "printed a rule without a relation";
	} catch (const kvtest::Fatal &f) {
		EXPECT_EQ(f.status, KV_OTHER_PROBLEM);
		EXPECT_STREQ(f.what(), "rateest match: unknown relation 0");
	}
}

} // namespace
