// korvan_option_parse: every option type's conversion, bounds and storing.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace {

// One option occurrence against a 64-byte payload.
struct Conversion {
	// Builds a blob of header plus 64 zero payload bytes inside memory and points call at this
	// object's own entry, blob and payload, so a Conversion is used where it was built.
	Conversion(kv_option_entry e, const char *arg, uint16_t family = KV_FAMILY_IPV4)
	    : entry(e)
	    , memory(KV_BLOB_HEADER_SIZE + 64, 0)
	{
		blob = reinterpret_cast<kv_blob *>(memory.data());
		// blob_size counts the header and the 64 payload bytes; a store at offset 62 of 4 bytes
		// ends at 66 and is refused below.
		blob->blob_size = static_cast<uint16_t>(memory.size());
		call.arg = arg;
		call.extension_name = "conv";
		call.entry = &entry;
		call.payload = KV_BLOB_PAYLOAD(blob);
		call.blob = &blob;
		// The rule family is set for the whole process before the parse; the host and mask types
		// follow it.
		korvan::set_rule_family(family);
	}
	Conversion &run()
	{
		korvan_option_parse(&call);
		return *this;
	}
	const unsigned char *payload() const { return memory.data() + KV_BLOB_HEADER_SIZE; }
	// Runs the parse, which must end in a fatal error, returns its message and keeps the exit
	// status in status.
	std::string failure()
	{
		return fatal_message([&] { korvan_option_parse(&call); }, &status);
	}

	kv_option_entry entry;
	std::vector<unsigned char> memory;
	kv_blob *blob;
	kv_option_call call{};
	int status = 0;
};

// The fields go in order: name, type, id, two zeros, flags, store offset, store size, min, max. A
// max of 0 means the type's own maximum, as the "(0-255)" report below shows.
kv_option_entry option(uint32_t type, uint32_t flags = 0, uint32_t min = 0, uint32_t max = 0, uint32_t offset = 0,
		       uint64_t size = 0)
{
	return kv_option_entry{"opt", type, 0, 0, 0, flags, offset, size, min, max};
}

TEST(OptionParse, UnsignedIntegersHonourMinMaxAndTypeMaximum)
{
	EXPECT_EQ(Conversion(option(OPT_UINT8), "255").run().call.value.u8, 255);
	EXPECT_EQ(Conversion(option(OPT_UINT16), "0x1234").run().call.value.u16, 0x1234);
	EXPECT_EQ(Conversion(option(OPT_UINT32), "4294967295").run().call.value.u32, 4294967295u);

	Conversion too_big(option(OPT_UINT8), "256");
	EXPECT_EQ(too_big.failure(), "conv: Value \"256\" for option \"--opt\" is out of range (0-255)");
	EXPECT_EQ(too_big.status, KV_PARAMETER_PROBLEM);
	EXPECT_NE(Conversion(option(OPT_UINT32), "4294967296").failure(), "");

	// min and max are both inclusive: 32 passes, while 0 and 33 are refused.
	Conversion below(option(OPT_UINT32, 0, 1, 32), "0");
	EXPECT_EQ(below.failure(), "conv: Value \"0\" for option \"--opt\" is out of range (1-32)");
	EXPECT_NE(Conversion(option(OPT_UINT32, 0, 1, 32), "33").failure(), "");
	EXPECT_EQ(Conversion(option(OPT_UINT32, 0, 1, 32), "32").run().call.value.u32, 32u);
}

TEST(OptionParse, MalformedNumbersGetTheBadValueReport)
{
	// An empty text, letters, a minus, a leading blank, trailing letters and an explicit plus all
	// get the bad-value report rather than the range one, "-1" included.
	for (const char *text : {"", "abc", "-1", " 5", "5x", "+5"}) {
		Conversion c(option(OPT_UINT32), text);
		EXPECT_EQ(c.failure(), std::string("conv: Bad value for \"--opt\" option: \"") + text + "\"") << text;
		EXPECT_EQ(c.status, KV_PARAMETER_PROBLEM);
	}
}

TEST(OptionParse, StoresInHostOrderOrNetworkOrder)
{
	// Only the two bytes at offset 2 change; bytes 0 and 4 stay zero.
	Conversion host(option(OPT_UINT16, OPTF_STORE, 0, 0, 2, 2), "0x1234");
	host.run();
	uint16_t stored;
	std::memcpy(&stored, host.payload() + 2, 2);
	EXPECT_EQ(stored, 0x1234);
	EXPECT_EQ(host.payload()[0], 0);
	EXPECT_EQ(host.payload()[4], 0);

	// 0x01020304 lands as the bytes 1, 2, 3, 4 whatever the host's byte order.
	Conversion network(option(OPT_UINT32, OPTF_STORE | OPTF_NETWORK_ORDER, 0, 0, 4, 4), "0x01020304");
	network.run();
	EXPECT_EQ(std::vector<unsigned char>(network.payload() + 4, network.payload() + 8),
		  (std::vector<unsigned char>{1, 2, 3, 4}));
	EXPECT_EQ(network.call.value.u32, 0x01020304u) << "the call keeps host order";

	Conversion no_store(option(OPT_UINT8, 0, 0, 0, 0, 1), "7");
	no_store.run();
	EXPECT_EQ(no_store.payload()[0], 0) << "without OPTF_STORE nothing is written";
}

TEST(OptionParse, StoringOutsideThePayloadIsRefused)
{
	// 62 + 4 = 66 runs past the 64-byte payload. This error carries KV_OTHER_PROBLEM, not the
	// parameter status of bad user input.
	Conversion c(option(OPT_UINT32, OPTF_STORE, 0, 0, 62, 4), "1");
	EXPECT_EQ(c.failure(), "conv: option \"--opt\" stores outside the payload");
	EXPECT_EQ(c.status, KV_OTHER_PROBLEM);
}

TEST(OptionParse, IntegerRangesCountTheirValues)
{
	// One value counts 1 and "a:b" counts 2; with OPTF_STORE both u32 bounds go to offsets 8 and
	// 12.
	Conversion one(option(OPT_UINT16_RANGE), "80");
	one.run();
	EXPECT_EQ(one.call.value_count, 1);
	EXPECT_EQ(one.call.value.u16_range[0], 80);

	Conversion two(option(OPT_UINT32_RANGE, OPTF_STORE, 0, 0, 8, 8), "10:4000000000");
	two.run();
	EXPECT_EQ(two.call.value_count, 2);
	uint32_t stored[2];
	std::memcpy(stored, two.payload() + 8, 8);
	EXPECT_EQ(stored[0], 10u);
	EXPECT_EQ(stored[1], 4000000000u);

	// An open end takes the type's maximum, here UINT64_MAX.
	Conversion open_end(option(OPT_UINT64_RANGE), "5:");
	open_end.run();
	EXPECT_EQ(open_end.call.value_count, 2);
	EXPECT_EQ(open_end.call.value.u64_range[1], UINT64_MAX);

	Conversion open_start(option(OPT_UINT16_RANGE, 0, 3), ":9");
	open_start.run();
	EXPECT_EQ(open_start.call.value.u16_range[0], 3) << "an open start is the entry's min";

	// Reversed integer ranges reach the extension as written: connbytes and
	// LTQUEUE refuse them with their own messages, ah/rt/frag store them.
	Conversion reversed(option(OPT_UINT16_RANGE), "9:3");
	reversed.run();
	EXPECT_EQ(reversed.call.value_count, 2);
	EXPECT_EQ(reversed.call.value.u16_range[0], 9);
	EXPECT_EQ(reversed.call.value.u16_range[1], 3);
	Conversion reversed64(option(OPT_UINT64_RANGE), "200:100");
	reversed64.run();
	EXPECT_EQ(reversed64.call.value.u64_range[0], 200u);
	EXPECT_EQ(reversed64.call.value.u64_range[1], 100u);
	Conversion reversed_stored(option(OPT_UINT32_RANGE, OPTF_STORE, 0, 0, 0, 8), "7:5");
	reversed_stored.run();
	uint32_t stored_reversed[2];
	std::memcpy(stored_reversed, reversed_stored.payload(), 8);
	EXPECT_EQ(stored_reversed[0], 7u);
	EXPECT_EQ(stored_reversed[1], 5u);
	// 65536 is past the u16 bound, and ":" with both ends open is refused.
	EXPECT_NE(Conversion(option(OPT_UINT16_RANGE), "1:65536").failure(), "");
	EXPECT_NE(Conversion(option(OPT_UINT16_RANGE), ":").failure(), "");
}

TEST(OptionParse, DoubleAndString)
{
	// Trailing text, "nan" and a value above the max of 1 are all refused.
	EXPECT_DOUBLE_EQ(Conversion(option(OPT_DOUBLE), "0.25").run().call.value.dbl, 0.25);
	EXPECT_NE(Conversion(option(OPT_DOUBLE), "0.25x").failure(), "");
	EXPECT_NE(Conversion(option(OPT_DOUBLE), "nan").failure(), "");
	EXPECT_NE(Conversion(option(OPT_DOUBLE, 0, 0, 1), "1.5").failure(), "");

	// For strings, min and max bound the length. A stored string also needs room for its
	// terminating zero, so a store size of 6 allows 5 characters, and a max of 3 refuses "abcd".
	EXPECT_EQ(Conversion(option(OPT_STRING, 0, 1), "").failure(),
		  "conv: option \"--opt\" needs at least 1 characters");
	Conversion stored(option(OPT_STRING, OPTF_STORE, 0, 0, 8, 6), "hello");
	stored.run();
	EXPECT_STREQ(reinterpret_cast<const char *>(stored.payload() + 8), "hello");
	EXPECT_EQ(Conversion(option(OPT_STRING, OPTF_STORE, 0, 0, 8, 6), "hello!").failure(),
		  "conv: option \"--opt\" takes at most 5 characters");
	EXPECT_NE(Conversion(option(OPT_STRING, 0, 0, 3), "abcd").failure(), "");
}

TEST(OptionParse, TosAndMarkMasksDefaultToAllOnes)
{
	// Without a mask part the mask is 0xff; with "/0x3f" the mask is taken as given.
	Conversion plain(option(OPT_TOS_MASK), "0x10");
	plain.run();
	EXPECT_EQ(plain.call.value.tos.value, 0x10);
	EXPECT_EQ(plain.call.value.tos.mask, 0xff);

	Conversion masked(option(OPT_TOS_MASK), "0x10/0x3f");
	masked.run();
	EXPECT_EQ(masked.call.value.tos.mask, 0x3f);

	// A symbol sets the bits the entry's max names.
	Conversion symbol(option(OPT_TOS_MASK, 0, 0, 63), "minimize-delay");
	// For a symbol the mask comes from the entry's max, 63 = 0x3f. 0x100 needs a ninth bit, and a
	// word that is not a known symbol is refused.
	symbol.run();
	EXPECT_EQ(symbol.call.value.tos.value, 0x10);
	EXPECT_EQ(symbol.call.value.tos.mask, 0x3f);
	EXPECT_NE(Conversion(option(OPT_TOS_MASK), "0x100").failure(), "");
	EXPECT_NE(Conversion(option(OPT_TOS_MASK), "Fast").failure(), "");

	// The 32-bit mark's default mask is all ones; "1/" has an empty mask and is refused.
	Conversion mark(option(OPT_MARK_MASK32), "7");
	mark.run();
	EXPECT_EQ(mark.call.value.mark.value, 7u);
	EXPECT_EQ(mark.call.value.mark.mask, 0xffffffffu);
	Conversion mark_masked(option(OPT_MARK_MASK32), "0x10/0xf0");
	mark_masked.run();
	EXPECT_EQ(mark_masked.call.value.mark.mask, 0xf0u);
	EXPECT_NE(Conversion(option(OPT_MARK_MASK32), "1/").failure(), "");
}

TEST(OptionParse, SyslogLevelsAndProtocols)
{
	// Levels are 0 to 7, given as numbers or as names matched without regard to case; 8 is
	// refused.
	EXPECT_EQ(Conversion(option(OPT_SYSLOG_LEVEL), "4").run().call.value.u8, 4);
	EXPECT_EQ(Conversion(option(OPT_SYSLOG_LEVEL), "debug").run().call.value.u8, 7);
	EXPECT_EQ(Conversion(option(OPT_SYSLOG_LEVEL), "Warning").run().call.value.u8, 4);
	EXPECT_NE(Conversion(option(OPT_SYSLOG_LEVEL), "8").failure(), "");

	// Names match without regard to case, numbers pass through unchanged and "all" is 0; an
	// unknown name is refused.
	EXPECT_EQ(Conversion(option(OPT_PROTOCOL), "tcp").run().call.value.u8, 6);
	EXPECT_EQ(Conversion(option(OPT_PROTOCOL), "UDP").run().call.value.u8, 17);
	EXPECT_EQ(Conversion(option(OPT_PROTOCOL), "47").run().call.value.u8, 47);
	EXPECT_EQ(Conversion(option(OPT_PROTOCOL), "all").run().call.value.u8, 0);
	EXPECT_NE(Conversion(option(OPT_PROTOCOL), "no-such-protocol").failure(), "");
}

TEST(OptionParse, HostsAndMasksFollowTheRuleFamily)
{
	// An IPv4 host fills 4 bytes at the offset even with a store size of 16, so byte 4 stays zero.
	Conversion v4(option(OPT_HOST, OPTF_STORE, 0, 0, 0, 16), "192.0.2.7");
	v4.run();
	EXPECT_EQ(std::vector<unsigned char>(v4.payload(), v4.payload() + 5),
		  (std::vector<unsigned char>{192, 0, 2, 7, 0}));

	Conversion v6(option(OPT_HOST), "2001:db8::1", KV_FAMILY_IPV6);
	v6.run();
	EXPECT_EQ(v6.call.value.host.addr.in6.s6_addr[0], 0x20);
	EXPECT_EQ(v6.call.value.host.addr.in6.s6_addr[15], 0x01);

	Conversion prefix(option(OPT_HOST_MASK), "10.1.0.0/16");
	prefix.run();
	EXPECT_EQ(prefix.call.value.host.prefix_len, 16);
	EXPECT_EQ(ntohl(prefix.call.value.host.mask.ip), 0xffff0000u);

	Conversion dotted(option(OPT_HOST_MASK), "10.0.0.0/255.0.0.0");
	dotted.run();
	EXPECT_EQ(dotted.call.value.host.prefix_len, 8);

	Conversion whole(option(OPT_HOST_MASK), "10.0.0.1");
	whole.run();
	EXPECT_EQ(whole.call.value.host.prefix_len, 32);

	// /64 sets mask bytes 0 to 7 and leaves byte 8 clear; /33 is past the IPv4 limit.
	Conversion v6prefix(option(OPT_HOST_MASK), "2001:db8::/64", KV_FAMILY_IPV6);
	v6prefix.run();
	EXPECT_EQ(v6prefix.call.value.host.prefix_len, 64);
	EXPECT_EQ(v6prefix.call.value.host.mask.in6.s6_addr[7], 0xff);
	EXPECT_EQ(v6prefix.call.value.host.mask.in6.s6_addr[8], 0x00);

	EXPECT_NE(Conversion(option(OPT_HOST_MASK), "10.0.0.0/33").failure(), "");
}

TEST(OptionParse, PrefixLengthBecomesAMask)
{
	// 20 bits give two 0xff bytes and then 0xf0, the first 4 bits of the third byte; all 16 stored
	// bytes are written, the rest as zero. IPv4 stops at 32 and IPv6 at 128, unless the entry's
	// max is lower, as with 64 here.
	Conversion v4(option(OPT_PREFIX_LEN_MASK, OPTF_STORE, 0, 0, 16, 16), "20");
	v4.run();
	EXPECT_EQ(v4.call.value.host.prefix_len, 20);
	EXPECT_EQ(std::vector<unsigned char>(v4.payload() + 16, v4.payload() + 32),
		  (std::vector<unsigned char>{0xff, 0xff, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_NE(Conversion(option(OPT_PREFIX_LEN_MASK), "33").failure(), "");
	EXPECT_EQ(Conversion(option(OPT_PREFIX_LEN_MASK), "128", KV_FAMILY_IPV6).run().call.value.host.prefix_len, 128);
	EXPECT_NE(Conversion(option(OPT_PREFIX_LEN_MASK, 0, 0, 64), "65", KV_FAMILY_IPV6).failure(), "");
}

TEST(OptionParse, PortsAndPortRanges)
{
	// Service names resolve to ports, while 65536 and unknown names are refused; network order
	// stores 80 as 0x00, 0x50.
	EXPECT_EQ(Conversion(option(OPT_PORT), "http").run().call.value.u16, 80);
	EXPECT_NE(Conversion(option(OPT_PORT), "65536").failure(), "");
	EXPECT_NE(Conversion(option(OPT_PORT), "no-such-service").failure(), "");

	Conversion network(option(OPT_PORT, OPTF_STORE | OPTF_NETWORK_ORDER, 0, 0, 0, 2), "80");
	network.run();
	EXPECT_EQ(network.payload()[0], 0x00);
	EXPECT_EQ(network.payload()[1], 0x50);

	// A single port fills both bounds, also where it is stored.
	Conversion single(option(OPT_PORT_RANGE, OPTF_STORE, 0, 0, 4, 4), "80");
	single.run();
	EXPECT_EQ(single.call.value_count, 1);
	uint16_t stored[2];
	std::memcpy(stored, single.payload() + 4, 4);
	EXPECT_EQ(stored[0], 80);
	EXPECT_EQ(stored[1], 80);

	Conversion pair(option(OPT_PORT_RANGE), "80:90");
	pair.run();
	EXPECT_EQ(pair.call.value_count, 2);
	EXPECT_EQ(pair.call.value.port_range[0], 80);
	EXPECT_EQ(pair.call.value.port_range[1], 90);

	// An open end becomes 65535. Unlike the integer ranges above, a reversed port range is
	// refused.
	Conversion open(option(OPT_PORT_RANGE), "1024:");
	open.run();
	EXPECT_EQ(open.call.value.port_range[1], 65535);
	EXPECT_NE(Conversion(option(OPT_PORT_RANGE), "90:80").failure(), "");
}

TEST(OptionParse, EtherMac)
{
	// Six groups are stored as six bytes. Five groups, a mask part and a third digit in the last
	// group are each refused.
	Conversion mac(option(OPT_ETHER_MAC, OPTF_STORE, 0, 0, 2, 6), "01:00:5E:00:00:20");
	mac.run();
	EXPECT_EQ(std::vector<unsigned char>(mac.payload() + 2, mac.payload() + 8),
		  (std::vector<unsigned char>{0x01, 0x00, 0x5e, 0x00, 0x00, 0x20}));
	EXPECT_NE(Conversion(option(OPT_ETHER_MAC), "01:00:5e:00:00").failure(), "");
	EXPECT_NE(Conversion(option(OPT_ETHER_MAC), "01:00:5e:00:00:20/ff:ff:ff:ff:ff:ff").failure(), "");
	EXPECT_NE(Conversion(option(OPT_ETHER_MAC), "01:00:5e:00:00:201").failure(), "");
}

TEST(OptionParse, NoArgumentAndUnknownType)
{
	// OPT_NONE without an argument counts no values, while other types need one; the unknown type
	// 19 fails with KV_OTHER_PROBLEM.
	EXPECT_EQ(Conversion(option(OPT_NONE), nullptr).run().call.value_count, 0);
	EXPECT_EQ(Conversion(option(OPT_UINT8), nullptr).failure(), "conv: option \"--opt\" requires an argument");
	Conversion unknown(option(19), "1");
	EXPECT_EQ(unknown.failure(), "conv: option \"--opt\" has the unknown type 19");
	EXPECT_EQ(unknown.status, KV_OTHER_PROBLEM);
}

} // namespace
