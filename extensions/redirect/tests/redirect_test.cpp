// TPROXY and TEE: payload layouts of every record, the mark order, and the
// TEE records' use of the host's own conversion as their parse.
#include "plugin_harness.hpp"

#include <arpa/inet.h>

namespace {

using kvtest::build;

// Mirrors tproxy_payload_v0 byte for byte (16 bytes), mask before value, address and port in
// network order.
struct TproxyV0 {
	uint32_t mark_mask, mark_value, local_addr;
	uint16_t local_port;
	uint8_t padding[2];
};

// Mirrors tproxy_payload_v1 (32 bytes): the address as 16 raw bytes, the port at offset 24.
struct TproxyV1 {
	uint32_t mark_mask, mark_value;
	uint8_t local_addr[16];
	uint16_t local_port;
	uint8_t padding[6];
};

// Asks for TPROXY revision 0; the builds without it are read as revision 1.
const kvtest::Revisions revision0 = {{"TPROXY", 0}};

TEST(Tproxy, MarkIsStoredMaskFirst)
{
	korvan::Rule one = build("-j TPROXY --on-port 1 --tproxy-mark 0x1/0x1");
	EXPECT_EQ(kvtest::payload<TproxyV1>(one).mark_mask, 1u);
	EXPECT_EQ(kvtest::payload<TproxyV1>(one).mark_value, 1u);
	// 0x1/0x1 cannot show the order; here 0xff landing in the first field proves mask comes first.
	korvan::Rule two = build("-j TPROXY --on-port 1 --tproxy-mark 0x2/0xff");
	EXPECT_EQ(kvtest::payload<TproxyV1>(two).mark_mask, 0xffu);
	EXPECT_EQ(kvtest::payload<TproxyV1>(two).mark_value, 0x2u);
	// A plain value replaces the whole mark.
	korvan::Rule plain = build("-j TPROXY --on-port 1 --tproxy-mark 7", KV_FAMILY_IPV4, revision0);
	// With no mask given, every bit of the mark is replaced.
	EXPECT_EQ(kvtest::payload<TproxyV0>(plain).mark_mask, 0xffffffffu);
	EXPECT_EQ(kvtest::payload<TproxyV0>(plain).mark_value, 7u);
}

// Revision 0 copies the address itself; it must come out as the same four
// bytes the host stores for revision 1.
TEST(Tproxy, Revision0StoresTheAddressLikeRevision1)
{
	// The service name "http" resolves to port 80, stored as htons(80).
	const char *rule = "-j TPROXY --on-port http --on-ip 192.0.2.7";
	korvan::Rule r0 = build(rule, KV_FAMILY_IPV4, revision0);
	korvan::Rule r1 = build(rule);
	const TproxyV0 &p0 = kvtest::payload<TproxyV0>(r0);
	const TproxyV1 &p1 = kvtest::payload<TproxyV1>(r1);
	// Revision 1 keeps an IPv4 address in the first 4 of its 16 bytes.
	EXPECT_EQ(std::memcmp(&p0.local_addr, p1.local_addr, 4), 0);
	EXPECT_EQ(p0.local_addr, inet_addr("192.0.2.7"));
	EXPECT_EQ(p0.local_port, htons(80));
	EXPECT_EQ(p1.local_port, htons(80));
	EXPECT_EQ(kvtest::print(r0), kvtest::print(r1));
	// Save writes all three options even when unset, so the default mark reads back as 0x0/0x0.
	EXPECT_EQ(kvtest::save(r0), " --on-port 80 --on-ip 192.0.2.7 --tproxy-mark 0x0/0x0");
	EXPECT_TRUE(kvtest::round_trips(r0));
	EXPECT_TRUE(kvtest::round_trips(r1));
	// TPROXY records have no translate step.
	EXPECT_EQ(kvtest::translate(r1), std::nullopt);
}

TEST(Tproxy, Ipv6AddressFillsTheWholeField)
{
	korvan::Rule rule = build("-j TPROXY --on-port 0 --on-ip 2001:db8::ff --tproxy-mark 0x10/0x10", KV_FAMILY_IPV6);
	const TproxyV1 &p = kvtest::payload<TproxyV1>(rule);
	in6_addr expected;
	inet_pton(AF_INET6, "2001:db8::ff", &expected);
	EXPECT_EQ(std::memcmp(p.local_addr, &expected, 16), 0);
	// Port 0 follows the unbracketed IPv6 address directly.
	EXPECT_EQ(kvtest::print(rule), " TPROXY redirect 2001:db8::ff:0 mark 0x10/0x10");
	EXPECT_TRUE(kvtest::round_trips(rule));
	// Revision 0 is IPv4 only.
	EXPECT_EQ(kvtest::refusal("-j TPROXY --on-port 1", KV_FAMILY_IPV6, revision0).status, KV_PARAMETER_PROBLEM);
}

// Mirrors tee_payload: 40 bytes, with out_iface at 16 and kernel_ref at 32.
struct Tee {
	uint8_t gateway[16];
	char out_iface[16];
	uint8_t kernel_ref[8];
};

TEST(Tee, RecordsUseTheHostConversionAsParse)
{
	for (uint16_t family : {KV_FAMILY_IPV4, KV_FAMILY_IPV6}) {
		kvtest::loader(family).require(korvan::Kind::target, "TEE");
		const korvan::Record *record = korvan::find_record(korvan::Kind::target, "TEE", family, 1);
		ASSERT_NE(record, nullptr);
		EXPECT_EQ(record->family, family);
		EXPECT_EQ(record->parse, &korvan_option_parse);
		// The payload ends with kernel_ref, but comparison stops before it, at 32 bytes.
		EXPECT_EQ(record->payload_size, 40u);
		EXPECT_EQ(record->compare_size, 32u);
	}
}

TEST(Tee, GatewayAndInterface)
{
	korvan::Rule rule = build("-j TEE --gateway 2001:db8::1 --oif eth1", KV_FAMILY_IPV6);
	const Tee &p = kvtest::payload<Tee>(rule);
	// The gateway is held in network order: 0x20 first, 0x01 last.
	EXPECT_EQ(p.gateway[0], 0x20);
	EXPECT_EQ(p.gateway[15], 0x01);
	EXPECT_STREQ(p.out_iface, "eth1");
	EXPECT_EQ(kvtest::print(rule, true), " TEE gw:2001:db8::1 oif=eth1");
	EXPECT_EQ(kvtest::save(rule), " --gateway 2001:db8::1 --oif eth1");
	EXPECT_TRUE(kvtest::round_trips(rule));

	// A name of the full field width has no terminating zero to spare.
	EXPECT_EQ(kvtest::refusal("-j TEE --gateway 192.0.2.1 --oif 0123456789abcdef").status, KV_PARAMETER_PROBLEM);
	// Fifteen characters plus the terminating zero exactly fill the 16-byte field.
	korvan::Rule longest = build("-j TEE --gateway 192.0.2.1 --oif 0123456789abcde");
	EXPECT_EQ(kvtest::save(longest), " --gateway 192.0.2.1 --oif 0123456789abcde");
}

} // namespace
