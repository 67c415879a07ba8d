// HMARK, cluster and CLUSTERIP: the tuple list and what it counts as, the
// node arithmetic of cluster, and listings of stored payloads.
#include "plugin_harness.hpp"

#include <arpa/inet.h>

namespace {

using kvtest::build;
using kvtest::refusal;

// Builds the rule for the given family and expects it refused with a parameter problem and exactly
// this message; the rule text is streamed on failure so a failing case inside a loop can be told
// apart.
void expect_refusal(const std::string &rule, const std::string &message, uint16_t family = KV_FAMILY_IPV4)
{
	kvtest::Fatal f = refusal(rule, family);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << rule;
	EXPECT_EQ(f.what(), message) << rule;
}

// ---- HMARK ------------------------------------------------------------------------

struct Hmark {
	// Mirrors the stored HMARK payload byte for byte, so the tests can read it through
	// kvtest::payload.
	uint8_t src_mask[16], dst_mask[16];
	// With SPI options, sport_mask and dport_mask together hold one 32-bit SPI mask; the SPI test
	// reads 4 bytes starting at sport_mask.
	uint16_t sport_mask, dport_mask; // or the SPI mask
	// Likewise, sport and dport together hold one 32-bit SPI value.
	uint16_t sport, dport;           // or the SPI
	uint32_t flags;
	uint16_t proto_mask;
	uint8_t padding1[2];
	uint32_t rnd, mod, offset;
	uint8_t padding2[4];
};

// Supplies --hmark-mod and --hmark-rnd, so a case that adds only a tuple or port option gets past
// the final check; FinalCheck shows rules without the tuple or without rnd being refused.
const std::string hmark = "-j HMARK --hmark-mod 10 --hmark-rnd 1 ";

TEST(Hmark, TupleElementsByLeadingPartAnyCase)
{
	// Each element may be shortened to any leading part, in any case. "sp" resolves to sport
	// (0x0040), while "spi" is needed for SPI (0x0008). A list ORs the bits together; for example
	// "Proto,CT" gives 0x0100 | 0x1000 = 0x1100.
	const std::pair<const char *, uint32_t> cases[] = {
		{"S", 0x0001},   {"d", 0x0002}, {"sp", 0x0040},      {"DP", 0x0080},       {"P", 0x0100},
		{"spi", 0x0008}, {"c", 0x1000}, {"src,dst", 0x0003}, {"Proto,CT", 0x1100}, {"sport,dport", 0x00c0},
	};
	for (const auto &[tuple, flags] : cases) {
		korvan::Rule rule = build(hmark + "--hmark-tuple " + tuple);
		// Every built rule in these cases also carries 0x0600 beyond the tuple's own bits, so that
		// is ORed into the expected value.
		EXPECT_EQ(kvtest::payload<Hmark>(rule).flags, flags | 0x0600) << tuple;
		EXPECT_TRUE(kvtest::round_trips(rule)) << tuple;
	}
	// A piece that is not a leading part of any element name is refused, and the message quotes
	// the piece.
	for (const char *bad : {"srcx", "x", "sr c", "ctx"})
		expect_refusal(hmark + "--hmark-tuple '" + bad + "'", std::string("Bad type \"") + bad + "\"");
	// An empty piece between commas is refused, but the message quotes the rest of the list from
	// that point (",dst"), not just the empty piece.
	expect_refusal(hmark + "--hmark-tuple src,,dst", "Bad type \",dst\"");
	expect_refusal(hmark + "--hmark-tuple ,src", "Bad type \",src\"");
	const char *list_message =
		"\"--hmark-tuple\" requires a list of types with no spaces, e.g. src,dst,sport,dport,proto";
	// A trailing comma or an empty argument gets the general list message instead of "Bad type".
	expect_refusal(hmark + "--hmark-tuple src,", list_message);
	expect_refusal(hmark + "--hmark-tuple ''", list_message);
}

// A tuple element counts as the option it stands for.
TEST(Hmark, FinalCheck)
{
	expect_refusal("-j HMARK --hmark-mod 1 --hmark-rnd 1", "you have to specify --hmark-tuple at least");
	expect_refusal("-j HMARK --hmark-mod 1 --hmark-tuple src", "--hmark-rnd is mandatory");
	const char *masks = "you cannot use --hmark-spi-mask and --hmark-?port-mask,at the same time";
	// The SPI mask conflicts with a port mask whether that mask comes from an option or from a
	// port element of the tuple.
	expect_refusal(hmark + "--hmark-spi-mask 1 --hmark-tuple sport", masks);
	expect_refusal(hmark + "--hmark-tuple spi,dport", masks);
	expect_refusal(hmark + "--hmark-spi-mask 1 --hmark-dport-mask 1", masks);
	expect_refusal(hmark + "--hmark-spi 1 --hmark-dport 2",
		       "you cannot use --hmark-spi and --hmark-?port,at the same time");
	// "ct" alone sets 0x1000, plus the 0x0600 that every rule carries.
	EXPECT_EQ(kvtest::payload<Hmark>(build(hmark + "--hmark-tuple ct")).flags, 0x1600u);
	// An explicit mask of 0 is kept as 0.
	EXPECT_EQ(kvtest::payload<Hmark>(build(hmark + "--hmark-proto-mask 0")).proto_mask, 0u);
}

TEST(Hmark, PortsAndSpiInNetworkOrder)
{
	// Ports and masks are stored in network byte order. Print shows them as bare hex (0xff), while
	// save pads them to four digits (0x00ff) and rnd to eight. The offset prints as "+ 0x5" but
	// saves as decimal.
	korvan::Rule ports = build(hmark + "--hmark-sport-mask 0x1234 --hmark-dport-mask 0xff --hmark-sport 0x10 "
					   "--hmark-dport 0x20 --hmark-src-prefix 24 --hmark-offset 5");
	const Hmark &p = kvtest::payload<Hmark>(ports);
	EXPECT_EQ(p.sport_mask, htons(0x1234));
	EXPECT_EQ(p.dport_mask, htons(0xff));
	EXPECT_EQ(p.sport, htons(0x10));
	EXPECT_EQ(p.dport, htons(0x20));
	EXPECT_EQ(kvtest::print(ports), " HMARK mod 10 + 0x5 src-prefix 24 sport-mask 0x1234 dport-mask 0xff "
					"sport 0x10 dport 0x20 rnd 0x1 ");
	EXPECT_EQ(kvtest::save(ports), " --hmark-src-prefix 24 --hmark-sport-mask 0x1234 --hmark-dport-mask 0x00ff "
				       "--hmark-sport 0x0010 --hmark-dport 0x0020 --hmark-rnd 0x00000001 "
				       "--hmark-mod 10 --hmark-offset 5");
	EXPECT_TRUE(kvtest::round_trips(ports));

	korvan::Rule spi = build(hmark + "--hmark-spi-mask 0x12345678 --hmark-spi 0xabcdef01");
	uint32_t mask, value;
	// The SPI mask and the SPI overlay the two 16-bit port fields, so 4 bytes are copied out of
	// each pair and compared in network order.
	std::memcpy(&mask, &kvtest::payload<Hmark>(spi).sport_mask, 4);
	std::memcpy(&value, &kvtest::payload<Hmark>(spi).sport, 4);
	EXPECT_EQ(mask, htonl(0x12345678));
	EXPECT_EQ(value, htonl(0xabcdef01));
	EXPECT_TRUE(kvtest::round_trips(spi));
}

// The tuple's address masks are those of the family's prefix options, so a
// saved "src" reads back to the same bytes.
TEST(Hmark, TupleAddressMasksPerFamily)
{
	// For IPv4, src and dst in the tuple set full 32-bit prefixes: mask bytes 0 to 3 are 0xff and
	// byte 4 stays 0. Save writes them back as --hmark-src-prefix 32 and --hmark-dst-prefix 32,
	// leaving only "ct" in the tuple.
	korvan::Rule v4 = build(hmark + "--hmark-tuple src,dst,ct");
	EXPECT_EQ(kvtest::save(v4), " --hmark-src-prefix 32 --hmark-dst-prefix 32 --hmark-rnd 0x00000001 "
				    "--hmark-mod 10 --hmark-tuple ct");
	EXPECT_EQ(kvtest::payload<Hmark>(v4).src_mask[3], 0xff);
	EXPECT_EQ(kvtest::payload<Hmark>(v4).src_mask[4], 0x00);
	EXPECT_TRUE(kvtest::round_trips(v4));

	// For IPv6, src gives prefix 128, so all 16 mask bytes are 0xff (byte 15 is checked). An
	// explicit dst prefix of 64 is kept alongside it.
	korvan::Rule v6 = build(hmark + "--hmark-tuple src --hmark-dst-prefix 64", KV_FAMILY_IPV6);
	EXPECT_EQ(kvtest::payload<Hmark>(v6).src_mask[15], 0xff);
	EXPECT_EQ(kvtest::print(v6), " HMARK mod 10 src-prefix 128 dst-prefix 64 rnd 0x1 ");
	EXPECT_TRUE(kvtest::round_trips(v6));
	// The IPv4 prefix range is 0 to 32, so 33 is refused even though the tuple names no address.
	expect_refusal(hmark + "--hmark-src-prefix 33 --hmark-tuple ct",
		       "HMARK: Value \"33\" for option \"--hmark-src-prefix\" is out of range (0-32)\n");
}

// ---- cluster ----------------------------------------------------------------------

struct Cluster {
	// Mirrors the four 32-bit words of the cluster payload, so stored blobs can be built with
	// bytes_of.
	uint32_t total_nodes, node_mask, hash_seed, flags;
};

TEST(Cluster, EveryLocalNodeUpToTheTotal)
{
	// Covers all 32 by 32 pairs. A node above the total leaves a mask bit at or beyond bit total;
	// for example, total 3 and node 4 give mask 0x8, and 0x8 >> 3 = 1, so the rule is refused.
	for (unsigned int total = 1; total <= 32; ++total) {
		for (unsigned int node = 1; node <= 32; ++node) {
			std::string rule = "-m cluster --cluster-total-nodes " + std::to_string(total) +
					   " --cluster-local-node " + std::to_string(node) + " --cluster-hash-seed 7";
			if (node > total) {
				expect_refusal(
					rule,
					"cluster match: `--cluster-local-node' must be <= `--cluster-total-nodes'");
				continue;
			}
			korvan::Rule built = build(rule);
			// Node n sets bit n - 1. Total 32 with node 32 gives 0x80000000, which passes because
			// the check shifts a 64-bit copy right by 32.
			EXPECT_EQ(kvtest::payload<Cluster>(built).node_mask, 1u << (node - 1)) << rule;
			// A single-bit mask translates to "eq" with the bit index, which is node - 1.
			EXPECT_EQ(kvtest::translate(built), "jhash ct original saddr mod " + std::to_string(total) +
								    " seed 0x00000007 eq " + std::to_string(node - 1) +
								    " meta pkttype set host");
			EXPECT_TRUE(kvtest::round_trips(built)) << rule;
		}
	}
}

TEST(Cluster, NodeMasks)
{
	// Every node of 32: shifting the 64-bit copy of 0xffffffff right by 32 leaves 0, so the mask
	// is accepted and saved unchanged.
	korvan::Rule all = build("-m cluster --cluster-total-nodes 32 --cluster-local-nodemask 0xffffffff "
				 "--cluster-hash-seed 0");
	EXPECT_TRUE(kvtest::round_trips(all));
	korvan::Rule two =
		build("-m cluster --cluster-total-nodes 8 --cluster-local-nodemask 0x81 --cluster-hash-seed 0");
	// 0x81 has bits 0 and 7, so the translation lists both in a set. With 7 nodes, 0x81 >> 7 = 1,
	// so the same mask is refused.
	EXPECT_EQ(kvtest::translate(two),
		  "jhash ct original saddr mod 8 seed 0x00000000 { 0, 7 } meta pkttype set host");
	expect_refusal("-m cluster --cluster-total-nodes 7 --cluster-local-nodemask 0x81 --cluster-hash-seed 0",
		       "cluster match: `--cluster-local-nodemask' too big for `--cluster-total-nodes'");
	expect_refusal("-m cluster --cluster-total-nodes 7 --cluster-hash-seed 0",
		       "cluster match: `--cluster-local-node' or`--cluster-local-nodemask' is missing");
}

// A negated match has no translation; writing the plain one would match
// the opposite packets.
TEST(Cluster, NegatedListsButDoesNotTranslate)
{
	korvan::Rule rule = build("-m cluster --cluster-total-nodes 2 ! --cluster-local-node 1 --cluster-hash-seed 3");
	// Flags 1 is the invert bit. Print puts the bang before node_mask, and save puts it before
	// --cluster-local-nodemask, which is how the node is always saved.
	EXPECT_EQ(kvtest::payload<Cluster>(rule).flags, 1u);
	EXPECT_EQ(kvtest::print(rule), " cluster !node_mask=0x00000001 total_nodes=2 hash_seed=0x00000003");
	EXPECT_EQ(kvtest::save(rule),
		  " ! --cluster-local-nodemask 0x00000001 --cluster-total-nodes 2 --cluster-hash-seed 0x00000003");
	EXPECT_EQ(kvtest::translate(rule), std::nullopt);
	EXPECT_TRUE(kvtest::round_trips(rule));

	// A stored payload with node_mask 0 has no translation either.
	Cluster empty{4, 0, 1, 0};
	EXPECT_EQ(kvtest::translate(kvtest::stored(korvan::Kind::match, "cluster", 0, kvtest::bytes_of(empty))),
		  std::nullopt);
}

// ---- CLUSTERIP ------------------------------------------------------------------

struct Clusterip {
	// Mirrors the stored CLUSTERIP payload, including padding and the kernel-owned bytes at the
	// end.
	uint32_t flags;
	uint8_t mac[6];
	uint16_t total_nodes, local_node_count, local_nodes[16];
	uint8_t padding[2];
	uint32_t hash_mode, hash_init;
	uint8_t kernel_ref[8];
};

const std::string new_cluster = "-j CLUSTERIP --new --clustermac 01:00:5e:00:00:20 --total-nodes 2 --local-node 1 ";

TEST(Clusterip, NewClusterNeedsItsWholeDescription)
{
	// Hash mode names map to 0, 1 and 2 in this order, and must match exactly: "sourceIP" is
	// refused.
	const std::pair<const char *, uint32_t> modes[] = {
		{"sourceip", 0}, {"sourceip-sourceport", 1}, {"sourceip-sourceport-destport", 2}};
	for (const auto &[mode, number] : modes) {
		korvan::Rule rule = build(new_cluster + "--hashmode " + mode);
		const Clusterip &p = kvtest::payload<Clusterip>(rule);
		EXPECT_EQ(p.hash_mode, number);
		EXPECT_EQ(p.local_node_count, 1u);
		EXPECT_EQ(p.local_nodes[0], 1u);
		EXPECT_TRUE(kvtest::round_trips(rule)) << mode;
	}
	const char *combination = "CLUSTERIP target: Invalid parameter combination\n";
	// --new without the rest of the description, an option without --new, and --new without
	// --local-node or without --hashmode are each refused with the same combination message.
	expect_refusal("-j CLUSTERIP --new", combination);
	expect_refusal("-j CLUSTERIP --hash-init 5", combination);
	expect_refusal("-j CLUSTERIP --new --hashmode sourceip --clustermac 01:00:5e:00:00:20 --total-nodes 2",
		       combination);
	expect_refusal(new_cluster + "--hashmode sourceIP", "Unknown hashmode \"sourceIP\"\n");
	expect_refusal("-j CLUSTERIP --clustermac 00:11:22:33:44:55", "MAC has to be a multicast ethernet address\n");
	expect_refusal("-j CLUSTERIP --clustermac 02:00:00:00:00:01", "MAC has to be a multicast ethernet address\n");
	// Only the status is checked for a second --local-node 17.
	EXPECT_EQ(refusal(new_cluster + "--hashmode sourceip --local-node 17").status, KV_PARAMETER_PROBLEM);
}

TEST(Clusterip, StoredPayloads)
{
	Clusterip p{};
	p.flags = 1;
	const uint8_t mac[6] = {0x01, 0x00, 0x5e, 0xab, 0xcd, 0xef};
	std::memcpy(p.mac, mac, 6);
	p.total_nodes = 3;
	p.local_nodes[0] = 2;
	// Mode 3 is none of the three names, and print shows it as "unknown-error". A hash_init of
	// 4294967295 prints in full as unsigned decimal.
	p.hash_mode = 3;
	p.hash_init = 4294967295u;
	korvan::Rule rule = kvtest::stored(korvan::Kind::target, "CLUSTERIP", 0, kvtest::bytes_of(p));
	EXPECT_EQ(kvtest::print(rule), " CLUSTERIP hashmode=unknown-error clustermac=01:00:5E:AB:CD:EF total_nodes=3 "
				       "local_node=2 hash_init=4294967295");
	// With flags 0, save writes nothing at all.
	p.flags = 0;
	EXPECT_EQ(kvtest::save(kvtest::stored(korvan::Kind::target, "CLUSTERIP", 0, kvtest::bytes_of(p))), "");
}

} // namespace
