// iprange, addrtype, policy and ipvs matches: the stored payloads, the
// refusals with their exit codes, what each form writes, and payloads read
// back from the kernel that no parse would build.
#include "plugin_harness.hpp"

#include <arpa/inet.h>

namespace {

using kvtest::build;
using kvtest::refusal;

// Expects a refusal with the parameter-problem status and exactly the given message. Each failure
// is tagged with the line, so a failing case can be told apart from the others. The revision list,
// empty by default, is passed to refusal unchanged.
void expect_refusal(const std::string &line, const std::string &message, uint16_t family = KV_FAMILY_IPV4,
		    const kvtest::Revisions &revisions = {})
{
	kvtest::Fatal f = refusal(line, family, revisions);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << line;
	EXPECT_EQ(f.what(), message) << line;
}

// ---- iprange ---------------------------------------------------------------------------

struct IprangeV0 {
	// Revision 0 has IPv4 only: four 4-byte addresses, then the flag byte, then 7 bytes of
	// padding, 24 bytes in all.
	uint8_t src_min[4], src_max[4], dst_min[4], dst_max[4];
	uint8_t flags;
	uint8_t padding[7];
};

// Revision 1 gives every address 16 bytes so that both families fit, 72 bytes in all. An IPv4
// address fills the first 4 bytes and leaves the rest zero, as v4_slot expects.
struct IprangeV1 {
	uint8_t src_min[16], src_max[16], dst_min[16], dst_max[16];
	uint8_t flags;
	uint8_t padding[7];
};

// Requests iprange revision 0. The build calls that omit it are read back as IprangeV1.
const kvtest::Revisions iprange0 = {{"iprange", 0}};

// Copies a 16-byte slot into a vector so that gtest can compare and print it.
std::vector<uint8_t> slot(const uint8_t (&field)[16]) { return {field, field + 16}; }
// Builds the slot revision 1 expects for an IPv4 text: the four address bytes, then twelve zero
// bytes.
std::vector<uint8_t> v4_slot(const char *text)
{
	std::vector<uint8_t> s(16, 0);
	inet_pton(AF_INET, text, s.data());
	return s;
}

TEST(Iprange, SingleAddressIsBothEndsInEveryRevision)
{
	// A single address is stored as a range from itself to itself. Flag 0x01 marks a source range,
	// and save writes the expanded "a-a" form.
	korvan::Rule v1 = build("-m iprange --src-range 10.0.0.5");
	const IprangeV1 &p = kvtest::payload<IprangeV1>(v1);
	EXPECT_EQ(slot(p.src_min), v4_slot("10.0.0.5")); // the slot's other 12 bytes stay zero
	EXPECT_EQ(slot(p.src_max), v4_slot("10.0.0.5"));
	EXPECT_EQ(p.flags, 0x01);
	EXPECT_EQ(kvtest::save(v1), " --src-range 10.0.0.5-10.0.0.5");

	korvan::Rule v0 = build("-m iprange ! --dst-range 10.0.0.5", KV_FAMILY_IPV4, iprange0);
	const IprangeV0 &q = kvtest::payload<IprangeV0>(v0);
	EXPECT_EQ(std::vector<uint8_t>(q.dst_min, q.dst_min + 4), (std::vector<uint8_t>{10, 0, 0, 5}));
	EXPECT_EQ(std::vector<uint8_t>(q.dst_max, q.dst_max + 4), (std::vector<uint8_t>{10, 0, 0, 5}));
	// 0x02 marks a destination range and 0x20 its negation, so "! --dst-range" stores 0x22.
	EXPECT_EQ(q.flags, 0x02 | 0x20);
	EXPECT_EQ(kvtest::save(v0), " ! --dst-range 10.0.0.5-10.0.0.5");
	EXPECT_TRUE(kvtest::round_trips(v0));
}

TEST(Iprange, FormsDifferByRevision)
{
	// One line holds a negated source range and a plain destination range. It is built once under
	// each revision.
	const char *line = "-m iprange ! --src-range 10.0.0.1-10.0.0.9 --dst-range 192.168.0.1-192.168.0.2";
	korvan::Rule v0 = build(line, KV_FAMILY_IPV4, iprange0);
	korvan::Rule v1 = build(line);
	const std::string print = " source IP range ! 10.0.0.1-10.0.0.9 destination IP range 192.168.0.1-192.168.0.2";
	EXPECT_EQ(kvtest::print(v0), print);
	EXPECT_EQ(kvtest::print(v1), print);
	// Print and save are the same for both revisions; only the translation differs.
	EXPECT_EQ(kvtest::save(v0), kvtest::save(v1));
	// Revision 0 writes a blank after each range: two blanks between the parts.
	EXPECT_EQ(kvtest::translate(v0), "ip saddr != 10.0.0.1-10.0.0.9  ip daddr 192.168.0.1-192.168.0.2 ");
	EXPECT_EQ(kvtest::translate(v1), "ip saddr != 10.0.0.1-10.0.0.9 ip daddr 192.168.0.1-192.168.0.2");
	EXPECT_TRUE(kvtest::round_trips(v0));
	EXPECT_TRUE(kvtest::round_trips(v1));
}

TEST(Iprange, Ipv6RangesSplitAtTheOnlyDash)
{
	// An IPv6 address has colons but no dash, so the single dash splits the range. Each end fills
	// all 16 bytes of its slot.
	korvan::Rule r = build("-m iprange --dst-range 2001:db8::1-2001:db8::ff", KV_FAMILY_IPV6);
	const IprangeV1 &p = kvtest::payload<IprangeV1>(r);
	in6_addr lo, hi;
	inet_pton(AF_INET6, "2001:db8::1", &lo);
	inet_pton(AF_INET6, "2001:db8::ff", &hi);
	EXPECT_EQ(std::memcmp(p.dst_min, &lo, 16), 0);
	EXPECT_EQ(std::memcmp(p.dst_max, &hi, 16), 0);
	EXPECT_EQ(kvtest::translate(r), "ip6 daddr 2001:db8::1-2001:db8::ff");
	EXPECT_TRUE(kvtest::round_trips(r));

	// Under the IPv6 family an IPv4 address is refused, and the message quotes the text.
	expect_refusal("-m iprange --src-range 10.0.0.1", "iprange: Bad value for \"--src-range\" option: \"10.0.0.1\"",
		       KV_FAMILY_IPV6);
}

TEST(Iprange, ReversedRangeWarnsAndIsStored)
{
	// A reversed range only produces a warning on stderr, so the output is captured. The rule
	// still builds and saves as written.
	testing::internal::CaptureStderr();
	korvan::Rule r = build("-m iprange --src-range 10.0.0.9-10.0.0.1");
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "kv_iprange: range 10.0.0.9-10.0.0.1 is reversed and will never match\n");
	EXPECT_EQ(kvtest::save(r), " --src-range 10.0.0.9-10.0.0.1");

	// Compared as 16 bytes, first byte most significant: 2001:db8::1:0 lies above 2001:db8::ff.
	testing::internal::CaptureStderr();
	build("-m iprange --src-range 2001:db8::1:0-2001:db8::ff", KV_FAMILY_IPV6);
	// Only checks that some warning appears, not its wording.
	EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(Iprange, Refusals)
{
	// Only the first "-" splits: the rest belongs to the high end.
	expect_refusal("-m iprange --src-range 10.0.0.1-10.0.0.2-10.0.0.3",
		       "iprange: Bad value for \"--src-range\" option: \"10.0.0.2-10.0.0.3\"");
	// A trailing dash leaves an empty high end, which the message quotes as "".
	expect_refusal("-m iprange --dst-range 10.0.0.1-", "iprange: Bad value for \"--dst-range\" option: \"\"");
	// A host name in a range is refused, under revision 0 as well.
	expect_refusal("-m iprange --dst-range host.example-10.0.0.1",
		       "iprange: Bad value for \"--dst-range\" option: \"host.example\"", KV_FAMILY_IPV4, iprange0);
	// A rule with neither range is refused.
	expect_refusal("-m iprange", "iprange match: You must specify `--src-range' or `--dst-range'");
}

// ---- addrtype --------------------------------------------------------------------------

struct AddrtypeV0 {
	// Revision 0 keeps a separate 32-bit invert word for each side: 2+2+4+4+4 = 16 bytes.
	uint16_t source, dest;
	uint32_t invert_source, invert_dest;
	uint8_t padding[4];
};

// Revision 1 packs the inversions and device limits into one flags word: 8 bytes.
struct AddrtypeV1 {
	uint16_t source, dest;
	uint32_t flags;
};

const kvtest::Revisions addrtype0 = {{"addrtype", 0}};

TEST(Addrtype, TokenSelectsFirstNameItIsAPrefixOf)
{
	// Each token selects the first name, in table order, that it is a case-insensitive prefix of.
	// "U" and "UN" select 0x001, and it takes "UNI" to reach 0x002. List items are ORed together,
	// so LOCAL 0x004 | multicast 0x020 = 0x024, and a repeated LOCAL changes nothing.
	const std::pair<const char *, uint16_t> cases[] = {
		{"U", 0x001}, {"UN", 0x001}, {"UNI", 0x002},      {"loc", 0x004},
		{"b", 0x008}, {"BL", 0x040}, {"xresolve", 0x800}, {"LOCAL,LOCAL,multicast", 0x024},
	};
	// Each token is built in its own rule, and only the source mask is checked.
	for (const auto &[text, mask] : cases)
		EXPECT_EQ(kvtest::payload<AddrtypeV1>(build(std::string("-m addrtype --src-type ") + text)).source,
			  mask)
			<< text;
}

TEST(Addrtype, BadTypeMessages)
{
	// An item followed by "," is named with the rest of the list; the last one alone.
	expect_refusal("-m addrtype --src-type LOCAL,,UNICAST", "addrtype: bad type `,UNICAST'");
	expect_refusal("-m addrtype --src-type FOO,LOCAL", "addrtype: bad type `FOO,LOCAL'");
	expect_refusal("-m addrtype --src-type LOCAL,", "addrtype: bad type \"\"");
	expect_refusal("-m addrtype --dst-type FOO", "addrtype: bad type \"FOO\"");
	// "LOCALS" is longer than LOCAL, so it is a prefix of no name and is refused.
	expect_refusal("-m addrtype --dst-type LOCALS", "addrtype: bad type \"LOCALS\"");
	// A device limit without a type is refused.
	expect_refusal("-m addrtype --limit-iface-in", "addrtype: you must specify --src-type or --dst-type");
}

TEST(Addrtype, RevisionZeroLayoutAndPrint)
{
	// Under revision 0, "!" sets the 32-bit invert_dest to 1 and leaves invert_source at 0.
	korvan::Rule r = build("-m addrtype ! --dst-type LOCAL", KV_FAMILY_IPV4, addrtype0);
	const AddrtypeV0 &p = kvtest::payload<AddrtypeV0>(r);
	EXPECT_EQ(p.dest, 0x004);
	EXPECT_EQ(p.invert_dest, 1u);
	EXPECT_EQ(p.invert_source, 0u);
	EXPECT_EQ(kvtest::print(r), " ADDRTYPE match dst-type !LOCAL");
	EXPECT_EQ(kvtest::save(r), " ! --dst-type LOCAL");
	// Revision 0 has no translation, even for a single type.
	EXPECT_EQ(kvtest::translate(r), std::nullopt);
	EXPECT_TRUE(kvtest::round_trips(r));
	// Revision 0 knows no device limits.
	EXPECT_EQ(refusal("-m addrtype --src-type LOCAL --limit-iface-in", KV_FAMILY_IPV4, addrtype0).status,
		  KV_PARAMETER_PROBLEM);
}

TEST(Addrtype, TranslationIsExactOrRefused)
{
	auto xlate = [](const char *line) { return kvtest::translate(build(line)); };
	// --limit-iface-in adds the incoming device to the lookup key: "saddr . iif".
	EXPECT_EQ(xlate("-m addrtype --src-type LOCAL --limit-iface-in"), "fib saddr . iif type local");
	// Several types become a set, and the negation applies to the whole set.
	EXPECT_EQ(xlate("-m addrtype ! --dst-type UNICAST,BROADCAST"), "fib daddr type != { unicast, broadcast }");
	// Each side keeps its own negation, and both sides are tested.
	EXPECT_EQ(xlate("-m addrtype --src-type LOCAL ! --dst-type UNICAST --limit-iface-out"),
		  "fib saddr . oif type local fib daddr . oif type != unicast");
	EXPECT_EQ(xlate("-m addrtype ! --src-type LOCAL --dst-type UNICAST"),
		  "fib saddr type != local fib daddr type unicast");
	// Types without a successor name: leaving them out would match other addresses.
	EXPECT_EQ(xlate("-m addrtype --src-type THROW"), std::nullopt);
	EXPECT_EQ(xlate("-m addrtype --src-type LOCAL --dst-type LOCAL,NAT"), std::nullopt);

	// A stored blob with source mask 0x1000 gets no translation.
	AddrtypeV1 unknown{0x1000, 0, 0};
	korvan::Rule stored = kvtest::stored(korvan::Kind::match, "addrtype", 1, kvtest::bytes_of(unknown));
	EXPECT_EQ(kvtest::translate(stored), std::nullopt);
	// Both device limits (no parse sets them together): the incoming device, as the kernel does.
	AddrtypeV1 both{0x004, 0, 0x4 | 0x8};
	stored = kvtest::stored(korvan::Kind::match, "addrtype", 1, kvtest::bytes_of(both));
	EXPECT_EQ(kvtest::translate(stored), "fib saddr . iif type local");
	EXPECT_EQ(kvtest::print(stored), " ADDRTYPE match src-type LOCAL limit-in limit-out");
}

// ---- policy -----------------------------------------------------------------------------

struct PolicyElement {
	// Four 16-byte address and mask fields, two 32-bit ids and four single bytes: 64+8+4 = 76.
	// match and invert are bit sets over the element's tests.
	uint8_t saddr[16], smask[16], daddr[16], dmask[16];
	uint32_t spi, reqid;
	uint8_t proto, mode, match, invert;
};
static_assert(sizeof(PolicyElement) == 76);

// Four elements (304 bytes) plus flags, len and padding make 312. len counts the elements in use.
struct Policy {
	PolicyElement elements[4];
	uint16_t flags, len;
	uint8_t padding[4];
};
static_assert(sizeof(Policy) == 312);

TEST(Policy, HeaderOnlyRules)
{
	// Flags 0x1 is --dir in. --pol ipsec with no element tests still stores one empty element (len
	// 1).
	korvan::Rule ipsec = build("-m policy --dir in --pol ipsec");
	const Policy &p = kvtest::payload<Policy>(ipsec);
	EXPECT_EQ(p.flags, 0x1);
	EXPECT_EQ(p.len, 1); // one empty element
	EXPECT_EQ(kvtest::print(ipsec), " policy match dir in pol ipsec");
	// Only an inbound rule without element tests translates, to a secpath test.
	EXPECT_EQ(kvtest::translate(ipsec), "meta secpath exists");

	korvan::Rule none = build("-m policy --dir in --pol none");
	// --pol none stores no element at all.
	EXPECT_EQ(kvtest::payload<Policy>(none).len, 0);
	EXPECT_EQ(kvtest::translate(none), "meta secpath missing");

	// An outbound "none" rule, any element test and a strict multi-element rule all have no
	// translation.
	EXPECT_EQ(kvtest::translate(build("-m policy --dir out --pol none")), std::nullopt);
	EXPECT_EQ(kvtest::translate(build("-m policy --dir in --reqid 1")), std::nullopt);
	EXPECT_EQ(kvtest::translate(build("-m policy --dir in --strict --spi 1 --next --spi 2")), std::nullopt);
}

TEST(Policy, ElementsUpToTheDepthLimit)
{
	// --next separates four elements: [0] reqid, [1] negated spi, [2] proto esp, [3] negated mode
	// with tunnel-dst.
	korvan::Rule r = build("-m policy --dir out --strict --reqid 1 --next ! --spi 0x20 --next --proto esp "
			       "--next ! --mode transport --tunnel-dst 10.0.0.0/8");
	const Policy &p = kvtest::payload<Policy>(r);
	EXPECT_EQ(p.len, 4);
	EXPECT_EQ(p.elements[1].spi, 0x20u);
	// The spi test is bit 0x10. It is set in both match and invert because the test is negated.
	EXPECT_EQ(p.elements[1].match, 0x10);
	EXPECT_EQ(p.elements[1].invert, 0x10);
	EXPECT_EQ(p.elements[2].proto, 50);
	// Element 3 tests mode (0x08, also inverted) and the tunnel destination (0x02).
	EXPECT_EQ(p.elements[3].match, 0x08 | 0x02);
	EXPECT_EQ(p.elements[3].invert, 0x08);
	// A /8 prefix becomes the mask ff 00 00 00...
	EXPECT_EQ(std::vector<uint8_t>(p.elements[3].dmask, p.elements[3].dmask + 5),
		  (std::vector<uint8_t>{0xff, 0, 0, 0, 0}));
	// With numeric set, print gives the protocol as the number 50, while save writes the name esp.
	EXPECT_EQ(kvtest::print(r, true),
		  " policy match dir out pol ipsec strict [0] reqid 1 [1] ! spi 0x20 [2] proto 50"
		  " [3] ! mode transport tunnel-dst 10.0.0.0/8");
	EXPECT_EQ(kvtest::save(r), " --dir out --pol ipsec --strict --reqid 1 --next ! --spi 0x20 --next --proto esp"
				   " --next ! --mode transport --tunnel-dst 10.0.0.0/8");
	EXPECT_TRUE(kvtest::round_trips(r));

	// A fifth --next would need a fifth element and is refused.
	expect_refusal("-m policy --dir in --strict --spi 1 --next --spi 2 --next --spi 3 --next --spi 4 --next",
		       "policy match: maximum policy depth reached");
}

TEST(Policy, FinalCheckRules)
{
	expect_refusal("-m policy --pol ipsec", "policy match: neither --dir in nor --dir out specified");
	expect_refusal("-m policy --dir in --pol none --strict", "policy match: policy none but --strict given");
	// Element tests under "none" would be sent and then never listed again.
	expect_refusal("-m policy --dir in --pol none --spi 5", "policy match: policy none but policy given");
	// A trailing --next after reqid leaves element 1 empty, which --strict refuses.
	expect_refusal("-m policy --dir in --strict --reqid 1 --next",
		       "policy match: empty policy element 1. --strict is in effect, but at least one of reqid, spi,"
		       " tunnel-src, tunnel-dst, proto or mode is required.");

	// Tunnel addresses require tunnel mode: no mode, transport and "! --mode tunnel" are refused.
	// "--mode tunnel" and "! --mode transport" are accepted.
	const std::string tunnel_only = "policy match: --tunnel-src/--tunnel-dst is only valid in tunnel mode";
	expect_refusal("-m policy --dir in --tunnel-src 10.0.0.1", tunnel_only);
	expect_refusal("-m policy --dir in --mode transport --tunnel-dst 10.0.0.1", tunnel_only);
	expect_refusal("-m policy --dir in ! --mode tunnel --tunnel-dst 10.0.0.1", tunnel_only);
	EXPECT_NO_THROW(build("-m policy --dir in --mode tunnel --tunnel-src 10.0.0.1"));
	EXPECT_NO_THROW(build("-m policy --dir in ! --mode transport --tunnel-src 10.0.0.1"));
}

TEST(Policy, OptionRefusals)
{
	// Only the three IPsec protocols are accepted; ipcomp is stored as protocol 108.
	expect_refusal("-m policy --dir in --proto tcp", "policy match: protocol must be ah/esp/ipcomp");
	EXPECT_EQ(kvtest::payload<Policy>(build("-m policy --dir in --proto ipcomp")).elements[0].proto, 108);
	// A second --spi in the same element is refused even when negated. The --mode case below
	// repeats the option inside the second element.
	expect_refusal("-m policy --dir in --spi 1 ! --spi 2", "policy match: double --spi option");
	expect_refusal("-m policy --dir in --strict --mode tunnel --next --mode tunnel --mode transport",
		       "policy match: double --mode option");
	// The keywords are case-sensitive. Note that the --dir message says "policy_match".
	expect_refusal("-m policy --dir IN", "policy_match: invalid dir \"IN\"");
	expect_refusal("-m policy --dir in --pol IPsec", "policy match: invalid policy \"IPsec\"");
	expect_refusal("-m policy --dir in --mode tunnels", "policy match: invalid mode \"tunnels\"");
}

// A blob from the kernel can carry a len of 9, beyond the four slots. Save still writes only the
// four stored elements (match 0x20 is the reqid test), and no translation is given.
TEST(Policy, StoredElementCountBeyondTheArray)
{
	Policy p{};
	p.flags = 0x1;
	p.len = 9;
	for (PolicyElement &e : p.elements) {
		e.match = 0x20;
		e.reqid = 3;
	}
	korvan::Rule r = kvtest::stored(korvan::Kind::match, "policy", 0, kvtest::bytes_of(p));
	EXPECT_EQ(kvtest::save(r),
		  " --dir in --pol ipsec --reqid 3 --next --reqid 3 --next --reqid 3 --next --reqid 3");
	EXPECT_EQ(kvtest::translate(r), std::nullopt);
}

// ---- ipvs -----------------------------------------------------------------------------------

struct Ipvs {
	// 16+16+2+1+1+2+1+1 = 40 bytes.
	uint8_t vaddr[16], vmask[16];
	uint16_t vport;
	uint8_t vproto, fwd_method;
	uint16_t vportctl;
	uint8_t invert, bitmask;
};
static_assert(sizeof(Ipvs) == 40);

TEST(Ipvs, EveryTestImpliesIpvs)
{
	// vport is stored in network order. The bitmask is 0x09: the vport test 0x08 plus the ipvs bit
	// 0x01 that every test implies. Print omits the ipvs word when other tests are present.
	korvan::Rule r = build("-m ipvs --vport 80");
	const Ipvs &p = kvtest::payload<Ipvs>(r);
	EXPECT_EQ(p.vport, htons(80));
	EXPECT_EQ(p.bitmask, 0x09);
	EXPECT_EQ(kvtest::print(r), " vport 80"); // the ipvs word only stands alone

	korvan::Rule negated = build("-m ipvs ! --ipvs");
	EXPECT_EQ(kvtest::payload<Ipvs>(negated).bitmask, 0x01);
	EXPECT_EQ(kvtest::print(negated), " ! ipvs");
	EXPECT_EQ(kvtest::save(negated), " ! --ipvs");

	// A negated --ipvs cannot be combined with other tests, and a rule with no option is refused.
	expect_refusal("-m ipvs ! --ipvs --vproto tcp", "! --ipvs cannot be together with other options");
	expect_refusal("-m ipvs", "IPVS: At least one option is required");
}

TEST(Ipvs, DirectionAndMethod)
{
	// --vdir is matched case-insensitively and printed in upper case. In invert, 0x20 is the
	// negated vmethod (the vmethod bit, as the stored blob below shows), and 0x10 comes from the
	// REPLY direction.
	korvan::Rule r = build("-m ipvs --vdir rEpLy ! --vmethod gate");
	const Ipvs &p = kvtest::payload<Ipvs>(r);
	EXPECT_EQ(p.invert, 0x10 | 0x20);
	// GATE is stored as 3 and IPIP, in any case, as 2. NAT is refused, and a stored method of 1
	// prints as UNKNOWN.
	EXPECT_EQ(p.fwd_method, 3);
	EXPECT_EQ(kvtest::print(r), " vdir REPLY ! vmethod GATE");
	EXPECT_TRUE(kvtest::round_trips(r));

	EXPECT_EQ(kvtest::payload<Ipvs>(build("-m ipvs --vmethod IpIp")).fwd_method, 2);
	EXPECT_EQ(kvtest::print(build("-m ipvs --vdir original")), " vdir ORIGINAL");
	expect_refusal("-m ipvs --vdir both", "ipvs: Bad value for \"--vdir\" option: \"both\"");
	expect_refusal("-m ipvs --vmethod NAT", "ipvs: Bad value for \"--vmethod\" option: \"NAT\"");

	Ipvs unknown{};
	unknown.bitmask = 0x21;
	unknown.fwd_method = 1;
	EXPECT_EQ(kvtest::print(kvtest::stored(korvan::Kind::match, "ipvs", 0, kvtest::bytes_of(unknown))),
		  " vmethod UNKNOWN");
}

TEST(Ipvs, AddressesOfBothFamilies)
{
	korvan::Rule any = build("-m ipvs --vaddr 0.0.0.0/0 ! --vportctl 21");
	EXPECT_EQ(kvtest::print(any), " vaddr anywhere ! vportctl 21");
	EXPECT_EQ(kvtest::print(any, true), " vaddr 0.0.0.0/0 ! vportctl 21");
	EXPECT_EQ(kvtest::save(any), " --vaddr 0.0.0.0/0 ! --vportctl 21");

	// A mask that is no prefix is written out in full beside its address.
	korvan::Rule odd = build("-m ipvs --vaddr 10.1.2.3/255.0.255.0");
	EXPECT_EQ(kvtest::save(odd), " --vaddr 10.1.2.3/255.0.255.0");
	EXPECT_TRUE(kvtest::round_trips(odd));

	korvan::Rule v6 = build("-m ipvs ! --vaddr 2001:db8::/48 --vproto 17", KV_FAMILY_IPV6);
	// Save puts vproto before vaddr, whatever order the input used.
	EXPECT_EQ(kvtest::save(v6), " --vproto 17 ! --vaddr 2001:db8::/48");
	EXPECT_TRUE(kvtest::round_trips(v6));
}

} // namespace
