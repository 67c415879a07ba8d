// string match: the hex-string pattern language, pattern limits, the choice
// between text and hex output, and the differences between revisions 0 and 1.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

struct StringPayload {
	uint16_t from_offset;
	uint16_t to_offset;
	char algo[16];
	uint8_t pattern[128];
	uint8_t pattern_len;
	uint8_t flags;
	uint8_t padding[2];
	uint8_t kernel_state[8];
};

const kvtest::Revisions rev0 = {{"string", 0}}, rev1 = {{"string", 1}};

std::string hex_pattern(const std::string &arg)
{
	korvan::Rule rule = build("-m string --algo bm --hex-string '" + arg + "'");
	const StringPayload &p = kvtest::payload<StringPayload>(rule);
	return std::string(reinterpret_cast<const char *>(p.pattern), p.pattern_len);
}

TEST(String, HexPatternLanguage)
{
	EXPECT_EQ(hex_pattern("a|42 43|b"), "aBCb");
	EXPECT_EQ(hex_pattern("|  41 42|"), "AB");  // blanks after the opening bar
	EXPECT_EQ(hex_pattern("|41||42|"), "A|42"); // a closing bar's follower is text
	EXPECT_EQ(hex_pattern("a\\|b"), "a|b");     // an escaped bar is text
	EXPECT_EQ(hex_pattern("|0a 0D|"), "\n\r");

	const std::pair<const char *, const char *> refusals[] = {
		{"", "STRING must contain at least one char"},
		{"|414|", "Invalid hex block"},
		{"|41", "Invalid hex block"},
		{"|4|", "Invalid hex block"},
		{"|4", "Odd number of hex digits"},
		{"||", "Odd number of hex digits"},
		{"|4g|", "Invalid hex char 'g'"},
		{"||41", "Invalid hex char '|'"},
		{"|41 \\42|", "Cannot include literals in hex data"},
		{"ab\\", "Bad literal placement at end of string"},
	};
	for (const auto &[arg, message] : refusals) {
		kvtest::Fatal f = refusal(std::string("-m string --algo bm --hex-string '") + arg + "'");
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << arg;
		EXPECT_STREQ(f.what(), message) << arg;
	}
}

TEST(String, PatternsHoldAtMost128Bytes)
{
	const std::string full(128, 'a');
	korvan::Rule text = build("-m string --algo bm --string " + full);
	EXPECT_EQ(kvtest::payload<StringPayload>(text).pattern_len, 128);
	EXPECT_TRUE(kvtest::round_trips(text));
	for (const char *option : {"--string", "--hex-string"})
		EXPECT_EQ(refusal("-m string --algo bm " + std::string(option) + " " + full + "b").what(),
			  "STRING too long \"" + full + "b\"");

	// 128 bytes in a closed hex block: the form save writes them in.
	std::string block = "|";
	for (int i = 0; i < 128; ++i) {
		char pair[4];
		std::snprintf(pair, sizeof pair, "%02x", i);
		block += pair;
	}
	korvan::Rule hex = build("-m string --algo bm --hex-string '" + block + "|'");
	EXPECT_EQ(kvtest::payload<StringPayload>(hex).pattern_len, 128);
	EXPECT_EQ(kvtest::save(hex), " --hex-string \"" + block + "|\" --algo bm --to 65535");
	EXPECT_TRUE(kvtest::round_trips(hex));
	EXPECT_EQ(refusal("-m string --algo bm --hex-string '" + block + "01|'").status, KV_PARAMETER_PROBLEM);

	korvan::Rule empty = build("-m string --algo bm --string ''");
	EXPECT_EQ(kvtest::payload<StringPayload>(empty).pattern_len, 0);
	EXPECT_EQ(kvtest::save(empty), " --string \"\" --algo bm --to 65535");
}

// Every byte value survives save and rebuild, alone and between letters,
// whichever of the two output forms it chooses.
TEST(String, OutputFormsRoundTripEveryByte)
{
	EXPECT_EQ(kvtest::save(build(R"(-m string --algo bm --string 'ab\')")), // a trailing backslash
		  " --hex-string \"|61625c|\" --algo bm --to 65535");
	EXPECT_EQ(kvtest::save(build(R"(-m string --algo bm --string 'a"b\c')")),
		  R"( --string "a\"b\\c" --algo bm --to 65535)");
	EXPECT_EQ(kvtest::print(build("-m string --algo kmp --hex-string '|00|' --from 2 --to 40")),
		  " STRING match  \"|00|\" ALGO name kmp FROM 2 TO 40");

	for (int b = 0; b < 256; ++b) {
		char hex[8];
		std::snprintf(hex, sizeof hex, "%02x", b);
		for (const std::string &arg : {"|" + std::string(hex) + "|", "a|" + std::string(hex) + "|b"}) {
			korvan::Rule rule = build("-m string --algo bm --hex-string '" + arg + "'");
			ASSERT_TRUE(kvtest::round_trips(rule)) << arg << " saved as" << kvtest::save(rule);
		}
	}
}

TEST(String, InversionAndIcasePerRevision)
{
	korvan::Rule r1 = build("-m string ! --string abc --algo bm", KV_FAMILY_IPV4, rev1);
	EXPECT_EQ(kvtest::payload<StringPayload>(r1).flags, 0x1);
	EXPECT_EQ(kvtest::save(r1), " ! --string \"abc\" --algo bm --to 65535");
	EXPECT_EQ(kvtest::print(r1), " STRING match ! \"abc\" ALGO name bm TO 65535");
	EXPECT_EQ(kvtest::translate(r1), std::nullopt);

	korvan::Rule icase = build("-m string --icase ! --hex-string '|41|' --algo bm", KV_FAMILY_IPV4, rev1);
	EXPECT_EQ(kvtest::payload<StringPayload>(icase).flags, 0x3);
	EXPECT_EQ(kvtest::save(icase), " ! --string \"A\" --algo bm --to 65535 --icase");
	EXPECT_TRUE(kvtest::round_trips(icase));

	kvtest::Fatal old = refusal("-m string --algo bm --string x --icase", KV_FAMILY_IPV4, rev0);
	EXPECT_EQ(old.status, KV_VERSION_PROBLEM);
	EXPECT_STREQ(old.what(), "Kernel doesn't support --icase");
	EXPECT_TRUE(kvtest::round_trips(build("-m string ! --string abc --algo bm", KV_FAMILY_IPV4, rev0)));

	// Revision 0 reads any non-zero byte as inverted; revision 1 reads bits.
	StringPayload p{};
	p.to_offset = 65535;
	std::memcpy(p.algo, "bm", 2);
	p.pattern[0] = 'z';
	p.pattern_len = 1;
	p.flags = 2;
	EXPECT_EQ(kvtest::print(kvtest::stored(korvan::Kind::match, "string", 0, kvtest::bytes_of(p))),
		  " STRING match ! \"z\" ALGO name bm TO 65535");
	EXPECT_EQ(kvtest::print(kvtest::stored(korvan::Kind::match, "string", 1, kvtest::bytes_of(p))),
		  " STRING match  \"z\" ALGO name bm TO 65535 ICASE");
}

TEST(String, OffsetsAndRequiredOptions)
{
	// --to 0 searches nothing; saving it must not turn it into the default 65535.
	korvan::Rule nothing = build("-m string --algo bm --string x --to 0");
	EXPECT_EQ(kvtest::save(nothing), " --string \"x\" --algo bm --to 0");
	EXPECT_EQ(kvtest::print(nothing), " STRING match  \"x\" ALGO name bm");
	EXPECT_TRUE(kvtest::round_trips(nothing));

	EXPECT_STREQ(refusal("-m string --algo bm").what(),
		     "STRING match: You must specify `--string' or `--hex-string'");
}

} // namespace

// A stored algorithm name that is no plain word (a quote, a blank) is saved
// quoted, so the save text still reads back to the same payload.
TEST(String, StoredAlgorithmNamesSaveSoTheyReadBack)
{
	for (const char *algo : {"b\"m", "two words", "bm"}) {
		StringPayload p{};
		p.to_offset = 65535;
		std::snprintf(p.algo, sizeof p.algo, "%s", algo);
		p.pattern[0] = 'x';
		p.pattern_len = 1;
		const korvan::Rule rule = kvtest::stored(korvan::Kind::match, "string", 1, kvtest::bytes_of(p));
		std::string why;
		EXPECT_TRUE(kvtest::round_trips(rule, &why)) << algo << ": " << kvtest::save(rule) << " " << why;
	}
	const korvan::Rule plain = build("-m string --algo kmp --string x");
	EXPECT_EQ(kvtest::save(plain), " --string \"x\" --algo kmp --to 65535");
}
