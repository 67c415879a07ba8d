// physdev, pkttype, devgroup and realm matches: stored payloads, refusals,
// the forms each writes, and payloads read back from the kernel.  The
// system's name files may define names here, so devgroup and realm use
// numbers without names and numeric listings; their names are tested in a
// private mount namespace (name_files_case.sh).
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

// Builds the line expecting a refusal, then checks both the status and the exact message; the line
// is streamed with each failure so the failing input is named.
void expect_refusal(const std::string &line, const std::string &message, uint16_t family = KV_FAMILY_IPV4)
{
	kvtest::Fatal f = refusal(line, family);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << line;
	EXPECT_EQ(f.what(), message) << line;
}

// ---- physdev --------------------------------------------------------------------------

struct Physdev {
	char physindev[16];
	uint8_t in_mask[16];
	char physoutdev[16];
	uint8_t out_mask[16];
	uint8_t invert, bitmask;
	uint8_t padding[6];
};
// The size check keeps this copy of the stored layout at 72 bytes: two 16-byte names, each with a
// 16-byte mask, two flag bytes and six bytes of padding.
static_assert(sizeof(Physdev) == 72);

TEST(Physdev, NamesWildcardsAndFlags)
{
	// Built for the bridge family.
	korvan::Rule r =
		build("-m physdev --physdev-in eth+ ! --physdev-out br0 ! --physdev-is-bridged", KV_FAMILY_BRIDGE);
	const Physdev &p = kvtest::payload<Physdev>(r);
	EXPECT_STREQ(p.physindev, "eth+");
	// The wildcard leaves the "+" and everything after it free.
	EXPECT_EQ(std::vector<uint8_t>(p.in_mask, p.in_mask + 4), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0}));
	// Without a wildcard, the mask covers the four characters of "br0" and is 0 from the fifth
	// byte.
	EXPECT_EQ(std::vector<uint8_t>(p.out_mask, p.out_mask + 5), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0}));
	// The three bits belong to the three options given. In invert, only the bits of the negated
	// --physdev-out and --physdev-is-bridged are set.
	EXPECT_EQ(p.bitmask, 0x01 | 0x02 | 0x04);
	EXPECT_EQ(p.invert, 0x02 | 0x04);
	EXPECT_EQ(kvtest::save(r), " --physdev-in eth+ ! --physdev-out br0 ! --physdev-is-bridged");
	EXPECT_EQ(kvtest::print(r), " PHYSDEV match --physdev-in eth+ ! --physdev-out br0 ! --physdev-is-bridged");
	EXPECT_TRUE(kvtest::round_trips(r));

	// Save order: is-in, in, is-out, out, is-bridged, whatever the order given.
	EXPECT_EQ(kvtest::save(build("-m physdev --physdev-is-bridged --physdev-is-out ! --physdev-is-in")),
		  " ! --physdev-is-in --physdev-is-out --physdev-is-bridged");
	// This form has no translation, so translate returns no value at all, not an empty string.
	EXPECT_EQ(kvtest::translate(build("-m physdev --physdev-is-in")), std::nullopt);

	expect_refusal("-m physdev", "PHYSDEV: no physdev option specified");
	// A "+" before the end of the name is refused.
	EXPECT_EQ(refusal("-m physdev --physdev-in e+th").status, KV_PARAMETER_PROBLEM);
	// A sixteen-character name fills the whole 16-byte field and is refused, though a stored one
	// is still written (next test).
	EXPECT_EQ(refusal("-m physdev --physdev-out 0123456789abcdef").status, KV_PARAMETER_PROBLEM);
}

TEST(Physdev, StoredNamesFillingTheirFields)
{
	// Both names fill all 16 bytes with no terminator, so save must stop at the field's end and
	// still write every character.
	Physdev p{};
	std::memset(p.physindev, 'a', sizeof p.physindev);
	std::memset(p.physoutdev, 'b', sizeof p.physoutdev);
	// 0x03 marks the in and out names as given, so save writes both.
	p.bitmask = 0x03;
	korvan::Rule r = kvtest::stored(korvan::Kind::match, "physdev", 0, kvtest::bytes_of(p));
	EXPECT_EQ(kvtest::save(r), " --physdev-in " + std::string(16, 'a') + " --physdev-out " + std::string(16, 'b'));
}

// ---- pkttype --------------------------------------------------------------------------

struct Pkttype {
	uint32_t pkttype, invert;
};

TEST(Pkttype, NamesAliasesAndForms)
{
	// "BCAST" meets the alias "bcast" under a case-blind compare. Output names type 1 by its first
	// row, "broadcast".
	korvan::Rule bcast = build("-m pkttype ! --pkt-type BCAST");
	EXPECT_EQ(kvtest::payload<Pkttype>(bcast).pkttype, 1u);
	EXPECT_EQ(kvtest::payload<Pkttype>(bcast).invert, 1u);
	EXPECT_EQ(kvtest::print(bcast), " PKTTYPE != broadcast");
	EXPECT_EQ(kvtest::save(bcast), " ! --pkt-type broadcast");
	EXPECT_EQ(kvtest::translate(bcast), "pkttype != broadcast");

	// "host" is an alias of 0, so output writes "unicast".
	korvan::Rule host = build("-m pkttype --pkt-type host");
	EXPECT_EQ(kvtest::payload<Pkttype>(host).pkttype, 0u);
	EXPECT_EQ(kvtest::print(host), " PKTTYPE = unicast");
	// Without negation the translation has no operator.
	EXPECT_EQ(kvtest::translate(host), "pkttype unicast");
	EXPECT_EQ(kvtest::payload<Pkttype>(build("-m pkttype --pkt-type Mcast")).pkttype, 2u);

	expect_refusal("-m pkttype --pkt-type other", "Bad packet type 'other'");
	// "1x" is no name and not a whole number, so the numeric fallback refuses it too.
	expect_refusal("-m pkttype --pkt-type 1x", "Bad packet type '1x'");
}

TEST(Pkttype, TypesWithoutANameAreNumbers)
{
	// Type 3 has no row in the name table, so print, translate and save all write the number.
	Pkttype other{3, 0};
	korvan::Rule r = kvtest::stored(korvan::Kind::match, "pkttype", 0, kvtest::bytes_of(other));
	EXPECT_EQ(kvtest::print(r), " PKTTYPE = 3");
	EXPECT_EQ(kvtest::translate(r), "pkttype 3");
	// The saved number reads back to the same type.
	EXPECT_EQ(kvtest::save(r), " --pkt-type 3");
	EXPECT_TRUE(kvtest::round_trips(r));
	// The largest 32-bit type also reads back when negated.
	EXPECT_TRUE(kvtest::round_trips(build("-m pkttype ! --pkt-type 4294967295")));
}

// ---- devgroup and realm ---------------------------------------------------------------

struct Devgroup {
	// Laid out as the stored payload: flags, then source value and mask, then destination value
	// and mask, padded to 24 bytes.
	uint32_t flags, src_group, src_mask, dst_group, dst_mask;
	uint8_t padding[4];
};

struct Realm {
	uint32_t id, mask;
	uint8_t invert;
	uint8_t padding[7];
};

TEST(Devgroup, ValuesMasksAndTranslation)
{
	korvan::Rule r = build("-m devgroup ! --src-group 4001 --dst-group 4002");
	const Devgroup &p = kvtest::payload<Devgroup>(r);
	EXPECT_EQ(p.flags, 0x1u | 0x2u | 0x4u);
	EXPECT_EQ(p.src_group, 4001u);
	// A value given without a mask gets the full mask 0xffffffff.
	EXPECT_EQ(p.dst_mask, 0xffffffffu);
	// The numeric listing writes values in hex: 4001 is 0xfa1.
	EXPECT_EQ(kvtest::print(r, true), " ! src-group 0xfa1 dst-group 0xfa2");
	EXPECT_EQ(kvtest::translate(r), "iifgroup != 0xfa1 oifgroup 0xfa2");

	korvan::Rule masked = build("-m devgroup --src-group 0x10/0xf0 ! --dst-group 0x3/0x3");
	EXPECT_EQ(kvtest::save(masked), " --src-group 0x10/0xf0 ! --dst-group 0x3/0x3");
	// A partial mask becomes an "and" test. 0x10/0xf0 gives "and 0xf0 == 0x10", and negation turns
	// "==" into "!=".
	EXPECT_EQ(kvtest::translate(masked), "iifgroup and 0xf0 == 0x10 oifgroup and 0x3 != 0x3");
	EXPECT_TRUE(kvtest::round_trips(masked));

	EXPECT_EQ(kvtest::translate(build("-m devgroup ! --dst-group 4003")), "oifgroup != 0xfa3");
	expect_refusal("-m devgroup", "devgroup match: You must specify either '--src-group' or '--dst-group'");
	// A slash with no mask after it is refused.
	expect_refusal("-m devgroup --src-group 1/", "devgroup: Bad value for \"--src-group\" option: \"1/\"");
}

TEST(Realm, ValuesMasksAndTranslation)
{
	korvan::Rule r = build("-m realm ! --realm 4005");
	const Realm &p = kvtest::payload<Realm>(r);
	EXPECT_EQ(p.id, 4005u);
	// As with devgroup, a bare value gets the full mask.
	EXPECT_EQ(p.mask, 0xffffffffu);
	EXPECT_EQ(p.invert, 1);
	EXPECT_EQ(kvtest::print(r, true), " ! realm 0xfa5");
	EXPECT_EQ(kvtest::save(r), " ! --realm 0xfa5");
	EXPECT_EQ(kvtest::translate(r), "rtclassid != 0xfa5");

	korvan::Rule masked = build("-m realm --realm 0x10/0xff");
	// The mask 0xff is partial, so the translation is an "and" test, not a plain value.
	EXPECT_EQ(kvtest::translate(masked), "rtclassid and 0xff == 0x10");
	EXPECT_TRUE(kvtest::round_trips(masked));

	// IPv4 only.
	EXPECT_ANY_THROW(build("-m realm --realm 1", KV_FAMILY_IPV6));
}

} // namespace
