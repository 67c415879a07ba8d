// TOS target, tos match and connmark match: value/mask encodings per
// revision, symbolic names, the default mask and the translations.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

// Revision 1 TOS target payload as the tests read it: value, then mask.
struct TosTargetV1 {
	uint8_t value, mask, padding[6];
};
// Revision 1 tos match payload, mirroring tos_payload_v1 with the mask first.
struct TosMatchV1 {
	uint8_t mask, value, invert, padding[5];
};

// Revision lists that pin revision 0; builds without one are read with the revision 1 layouts.
const kvtest::Revisions TOS_R0 = {{"TOS", 0}}, TOS_MATCH_R0 = {{"tos", 0}};

// Builds a TOS target rule in the given family and returns its payload read as revision 1.
TosTargetV1 target_v1(const std::string &options, uint16_t family = KV_FAMILY_IPV4)
{
	return kvtest::payload<TosTargetV1>(build("-j TOS " + options, family));
}

TEST(TosTarget, Revision0SetsTheWholeByte)
{
	korvan::Rule rule = build("-j TOS --set-tos 0x10", KV_FAMILY_IPV4, TOS_R0);
	EXPECT_EQ(kvtest::payload<uint8_t>(rule), 0x10);
	EXPECT_EQ(kvtest::print(rule), " TOS set 0x10");
	EXPECT_EQ(kvtest::save(rule), " --set-tos 0x10");
	// 0x10 shifted right by two bits is DSCP 0x04.
	EXPECT_EQ(kvtest::translate(rule), "ip dscp set 0x04");
	EXPECT_TRUE(kvtest::round_trips(rule));

	// A symbol sets the whole byte here too.
	EXPECT_EQ(kvtest::payload<uint8_t>(build("-j TOS --set-tos Maximize-Throughput", KV_FAMILY_IPV4, TOS_R0)),
		  0x08);
	// Any mask other than 0xff is refused by revision 0, with the text expected below.
	for (const char *masked : {"0x10/0x3f", "0x10/0xfe"}) {
		kvtest::Fatal f = refusal(std::string("-j TOS --set-tos ") + masked, KV_FAMILY_IPV4, TOS_R0);
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM);
		EXPECT_STREQ(f.what(),
			     "tos match: Your kernel is too old to support anything besides /0xFF as a mask.");
	}
	// Revision 0 knows only --set-tos.
	EXPECT_EQ(refusal("-j TOS --and-tos 1", KV_FAMILY_IPV4, TOS_R0).status, KV_PARAMETER_PROBLEM);
}

TEST(TosTarget, Revision1EncodesEveryOperationAsValueAndMask)
{
	// Each case pairs the options with the value and mask stored and the printed text.
	const struct {
		const char *options;
		uint8_t value, mask;
		const char *print;
	} cases[] = {
		{"--set-tos 0x10/0x3f", 0x10, 0x3f, "  TOS setMinimize-Delay"},
		{"--set-tos Minimize-Cost", 0x02, 0x3f, "  TOS setMinimize-Cost"},
		{"--set-tos 0x11/0x3f", 0x11, 0x3f, " TOS set 0x11/0x3f"},
		{"--and-tos 0x0f", 0x00, 0xf0, " TOS and 0x0f"},
		{"--or-tos 0x30", 0x30, 0x30, " TOS or 0x30"},
		{"--xor-tos 0x01", 0x01, 0x00, " TOS xor 0x01"},
		{"--set-tos 0x00/0xff", 0x00, 0xff, " TOS and 0x00"},
	};
	// A symbol's mask 0x3f prints the name; --and-tos 0x0f stores value 0 under mask 0xf0 (the
	// complement); --or-tos 0x30 stores 0x30/0x30; --xor-tos 0x01 stores mask 0; 0x00/0xff prints
	// as "and 0x00".
	for (const auto &c : cases) {
		korvan::Rule rule = build(std::string("-j TOS ") + c.options);
		const TosTargetV1 &p = kvtest::payload<TosTargetV1>(rule);
		EXPECT_EQ(p.value, c.value) << c.options;
		EXPECT_EQ(p.mask, c.mask) << c.options;
		EXPECT_EQ(kvtest::print(rule), c.print) << c.options;
		EXPECT_TRUE(kvtest::round_trips(rule)) << c.options;
	}
	korvan::Rule symbol = build("-j TOS --set-tos Minimize-Delay");
	// Numeric output and saving both show the symbol's value and mask as numbers.
	EXPECT_EQ(kvtest::print(symbol, true), " TOS set 0x10/0x3f");
	EXPECT_EQ(kvtest::save(symbol), " --set-tos 0x10/0x3f");

	// Exactly one action is needed, and the value must fit in a byte.
	kvtest::Fatal none = refusal("-j TOS");
	EXPECT_EQ(none.status, KV_PARAMETER_PROBLEM);
	EXPECT_STREQ(none.what(), "TOS: An action is required");
	EXPECT_EQ(refusal("-j TOS --and-tos 1 --or-tos 2").status, KV_PARAMETER_PROBLEM);
	EXPECT_EQ(refusal("-j TOS --set-tos 0x100").status, KV_PARAMETER_PROBLEM);
}

// A value without a mask gets the all-ones mask (a plain set of the whole
// byte): revision 0 needs it to accept a plain value at all, and the saved
// text of both revisions reads back to the same payload.
TEST(TosTarget, DefaultMaskIsAllOnesAndSavedTextReadsBack)
{
	EXPECT_EQ(target_v1("--set-tos 0x10").mask, 0xff);
	// 0xc0 lies outside the symbol mask 0x3f and is still stored unchanged.
	EXPECT_EQ(target_v1("--set-tos 0xc0").value, 0xc0); // values above the symbol mask are kept
	// Steps of 0x0b cover 23 values, 0x00 to 0xf2, each tried with every operation in revision 1
	// and with --set-tos in revision 0.
	for (unsigned int v = 0; v <= 0xff; v += 0x0b) {
		for (const char *op : {"--set-tos", "--and-tos", "--or-tos", "--xor-tos"}) {
			korvan::Rule rule = build(std::string("-j TOS ") + op + " " + std::to_string(v));
			std::string why;
			EXPECT_TRUE(kvtest::round_trips(rule, &why)) << op << " " << v << ": " << why;
		}
		korvan::Rule r0 = build("-j TOS --set-tos " + std::to_string(v), KV_FAMILY_IPV4, TOS_R0);
		EXPECT_TRUE(kvtest::round_trips(r0)) << v;
	}
}

// Revision 1 serves both families: the translation names the rule's own
// family, and only a set of the whole DSCP has one.
TEST(TosTarget, Revision1TranslatesOnlyWholeDscpSetsInTheRulesFamily)
{
	// A value without a mask sets the whole byte: 0x20 becomes DSCP 0x08, shifted right by two
	// bits, named for the rule's own family.
	EXPECT_EQ(kvtest::translate(build("-j TOS --set-tos 0x20")), "ip dscp set 0x08");
	EXPECT_EQ(kvtest::translate(build("-j TOS --set-tos 0x20", KV_FAMILY_IPV6)), "ip6 dscp set 0x08");
	// 0xb8 under mask 0xfc, the DSCP bits exactly, becomes DSCP 0x2e.
	EXPECT_EQ(kvtest::translate(build("-j TOS --set-tos 0xb8/0xfc", KV_FAMILY_IPV6)), "ip6 dscp set 0x2e");
	// --and-tos 0x03 stores 0 under mask 0xfc, so it translates as a set of DSCP 0.
	EXPECT_EQ(kvtest::translate(build("-j TOS --and-tos 0x03")), "ip dscp set 0x00");
	// Masks that cover only part of the DSCP bits, such as 0x3f, 0xf0 or the narrow masks of or
	// and xor, have no translation.
	for (const char *partial :
	     {"--set-tos Minimize-Delay", "--set-tos 0x10/0x3f", "--and-tos 0x0f", "--or-tos 0x10", "--xor-tos 0x04"})
		EXPECT_EQ(kvtest::translate(build(std::string("-j TOS ") + partial)), std::nullopt) << partial;
}

TEST(TosMatch, Revision0ComparesTheWholeByte)
{
	korvan::Rule normal = build("-m tos --tos 0", KV_FAMILY_IPV4, TOS_MATCH_R0);
	// The name follows a doubled blank, while the numeric form follows a single one.
	EXPECT_EQ(kvtest::print(normal), " tos match  Normal-Service");
	EXPECT_EQ(kvtest::print(normal, true), " tos match 0x00");
	korvan::Rule negated = build("-m tos ! --tos 0x11", KV_FAMILY_IPV4, TOS_MATCH_R0);
	EXPECT_EQ(kvtest::print(negated), " tos match !0x11");
	EXPECT_EQ(kvtest::save(negated), " ! --tos 0x11");
	EXPECT_TRUE(kvtest::round_trips(negated));

	// Revision 0 refuses any explicit mask other than 0xff, and the option is mandatory.
	kvtest::Fatal f = refusal("-m tos --tos 0x10/0x3f", KV_FAMILY_IPV4, TOS_MATCH_R0);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM);
	EXPECT_STREQ(f.what(), "tos: Your kernel is too old to support anything besides /0xFF as a mask.");
	EXPECT_EQ(refusal("-m tos").status, KV_PARAMETER_PROBLEM);
}

TEST(TosMatch, Revision1PutsTheMaskFirst)
{
	korvan::Rule rule = build("-m tos ! --tos 0x08/0xff");
	const TosMatchV1 &p = kvtest::payload<TosMatchV1>(rule);
	EXPECT_EQ(p.mask, 0xff);
	EXPECT_EQ(p.value, 0x08);
	EXPECT_EQ(p.invert, 1);
	// Mask 0xff is not the symbol mask, so the value prints as numbers.
	EXPECT_EQ(kvtest::print(rule), " tos match!0x08/0xff");
	EXPECT_EQ(kvtest::save(rule), " ! --tos 0x08/0xff");
	EXPECT_TRUE(kvtest::round_trips(rule));

	// Revision 1 is not limited to IPv4, so a symbol builds in IPv6 and stores mask 0x3f.
	korvan::Rule symbol = build("-m tos --tos Maximize-Reliability", KV_FAMILY_IPV6);
	EXPECT_EQ(kvtest::print(symbol), " tos match Maximize-Reliability");
	EXPECT_EQ(kvtest::print(symbol, true), " tos match0x04/0x3f");
	EXPECT_TRUE(kvtest::round_trips(symbol));
}

// ---- connmark ----------------------------------------------------------------------

struct ConnmarkV0 {
	// Mirrors mark_match_payload_v0: 64-bit mark and mask, then invert at offset 16.
	uint64_t mark, mask;
	uint8_t invert, padding[7];
};

TEST(ConnmarkMatch, TextsPerRevision)
{
	korvan::Rule r1 = build("-m connmark ! --mark 0x1/0xff");
	EXPECT_EQ(kvtest::print(r1), " connmark match ! 0x1/0xff");
	EXPECT_EQ(kvtest::save(r1), " ! --mark 0x1/0xff");
	// Mask 0xff is not all ones, so the "and" form is used.
	EXPECT_EQ(kvtest::translate(r1), "ct mark and 0xff != 0x1");
	EXPECT_TRUE(kvtest::round_trips(r1));
	EXPECT_EQ(kvtest::translate(build("-m connmark --mark 0x10")), "ct mark 0x10");
	EXPECT_EQ(kvtest::translate(build("-m connmark ! --mark 0x10")), "ct mark != 0x10");
	EXPECT_EQ(kvtest::translate(build("-m connmark --mark 0x10/0xf0")), "ct mark and 0xf0 == 0x10");

	korvan::Rule r0 = build("-m connmark --mark 0xffffffff/0x80000000", KV_FAMILY_IPV4, {{"connmark", 0}});
	const ConnmarkV0 &p = kvtest::payload<ConnmarkV0>(r0);
	// 0xffffffff is stored as 0x00000000ffffffff in the 64-bit field.
	EXPECT_EQ(p.mark, 0xffffffffull); // zero-extended, not sign-extended
	EXPECT_EQ(p.mask, 0x80000000ull);
	EXPECT_EQ(kvtest::print(r0), " CONNMARK match  0xffffffff/0x80000000");
	EXPECT_TRUE(kvtest::round_trips(r0));
	EXPECT_EQ(refusal("-m connmark").status, KV_PARAMETER_PROBLEM);
	// 0x100000000 does not fit in 32 bits and is refused.
	EXPECT_EQ(refusal("-m connmark --mark 0x100000000").status, KV_PARAMETER_PROBLEM);
}

} // namespace
