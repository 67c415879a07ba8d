// In-process cases of the bridge extensions and the ARP mangle target: the
// payloads their options build, their refusals, and listings of blobs as the
// kernel hands them back.
#include "plugin_harness.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

constexpr uint16_t BRIDGE = KV_FAMILY_BRIDGE;

// Builds a rule in the bridge family from a command-line fragment.
korvan::Rule bridge(const std::string &line) { return kvtest::build(line, BRIDGE); }

// The payload bytes of the rule's only extension (the whole grown blob).
std::vector<unsigned char> payload_bytes(const korvan::Rule &rule)
{
	const kv_blob *blob = kvtest::only(rule).blob.get();
	const auto *b = reinterpret_cast<const unsigned char *>(blob);
	// Everything after the header up to blob_size, so bytes appended past the fixed payload, like
	// among's pairs, are compared too.
	return {b + KV_BLOB_HEADER_SIZE, b + blob->blob_size};
}

// The saved line, built again, gives the same payload - compared in full,
// also where the record compares no bytes (stp).
void expect_saved_form_rebuilds(const std::string &line)
{
	korvan::Rule rule = bridge(line);
	// Rebuilds from the saved text of the first rule; a failure shows both lines.
	korvan::Rule again = bridge(korvan::rule_save_text(rule));
	EXPECT_EQ(payload_bytes(rule), payload_bytes(again)) << line << "\nsaved as:" << korvan::rule_save_text(rule);
}

void expect_refused(const std::string &line, const std::string &message, uint16_t family = BRIDGE)
{
	// Both the status and the exact message text must match; ARP cases pass their own family.
	kvtest::Fatal f = kvtest::refusal(line, family);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << line;
	EXPECT_EQ(std::string(f.what()), message) << line;
}

// ---- arp ------------------------------------------------------------------------

struct arp_view {
	// A 56-byte view of the arp match payload; opcode and addresses are compared in network order,
	// through ntohs and inet_addr.
	uint16_t htype, ptype, opcode;
	uint8_t pad[2];
	uint32_t src_ip, src_ip_mask, dst_ip, dst_ip_mask;
	unsigned char macs[24];
	uint8_t bitmask, invflags;
	uint8_t pad2[6];
};
static_assert(sizeof(arp_view) == 56);

TEST(BridgeArp, AddressesAreMaskedAndPrefixZeroMatchesAny)
{
	korvan::Rule p_rule = bridge("-m arp --arp-ip-src 10.1.2.3/8");
	const arp_view &p = kvtest::payload<arp_view>(p_rule);
	EXPECT_EQ(p.src_ip, inet_addr("10.0.0.0"));
	EXPECT_EQ(p.src_ip_mask, inet_addr("255.0.0.0"));
	// /0 is the empty mask, not the host mask it once was.
	korvan::Rule any_rule = bridge("-m arp --arp-ip-dst 10.1.2.3/0");
	const arp_view &any = kvtest::payload<arp_view>(any_rule);
	// With /0 neither address nor mask keeps a bit.
	EXPECT_EQ(any.dst_ip, 0u);
	EXPECT_EQ(any.dst_ip_mask, 0u);
	EXPECT_EQ(any.bitmask, 0x10);
	korvan::Rule host_rule = bridge("-m arp --arp-ip-dst 10.1.2.3");
	const arp_view &host = kvtest::payload<arp_view>(host_rule);
	// Without a prefix the mask is the full host mask.
	EXPECT_EQ(host.dst_ip_mask, 0xffffffffu);
}

TEST(BridgeArp, OpcodesAndTypes)
{
	// Opcode names ignore case; 'rEQuest' stores 1 in network order.
	EXPECT_EQ(ntohs(kvtest::payload<arp_view>(bridge("-m arp --arp-op rEQuest")).opcode), 1);
	korvan::Rule max = bridge("-m arp --arp-opcode 65535 --arp-htype ethernet --arp-ptype 0x0806");
	// The opcode prints in decimal, the hardware type name as its number and the protocol type in
	// hex without leading zeros.
	EXPECT_EQ(kvtest::print(max), "--arp-op 65535 --arp-htype 1 --arp-ptype 0x806 ");
	expect_refused("-m arp --arp-op 65536", "Problem with specified ARP opcode");
	// 65536 and -1 lie outside 16 bits and are refused, not wrapped.
	expect_refused("-m arp --arp-op -1", "Problem with specified ARP opcode");
	expect_refused("-m arp --arp-htype Token", "Problem with specified ARP hardware type");
	expect_refused("-m arp --arp-ptype 0x10000", "Problem with specified ARP protocol type");
}

TEST(BridgeArp, Refusals)
{
	expect_refused("-m arp --arp-ip-src 10.0.0.1/33", "Problem with the IP mask '33'");
	expect_refused("-m arp --arp-ip-src 10.0.0.256", "Problem with the IP address '10.0.0.256'");
	// Trailing text is refused, not cut off.
	expect_refused("-m arp --arp-ip-src 10.0.0.1x", "Problem with the IP address '10.0.0.1x'");
	expect_refused("-m arp --arp-mac-src 00:11:22", "Problem with ARP MAC address argument");
	// --arp-op and --arp-opcode are one option, so the second is a repeat.
	expect_refused("-m arp --arp-op 1 --arp-opcode 2", "Multiple use of same option not allowed");
}

TEST(BridgeArp, GratuitousNegationStandsBeforeItsLabel)
{
	korvan::Rule rule = bridge("-m arp ! --arp-gratuitous ! --arp-op Reply");
	// The listing puts --arp-op first, with its '!' after the label, and --arp-gratuitous after it
	// with '!' before.
	EXPECT_EQ(kvtest::print(rule), "--arp-op ! Reply ! --arp-gratuitous ");
	EXPECT_TRUE(kvtest::round_trips(rule));
}

// ---- stp ------------------------------------------------------------------------

struct stp_view {
	// Mirrors stp_payload; each 12-byte address array is the address followed by its mask.
	uint8_t type, pad1[3], flags, pad2;
	uint16_t root_prio[2];
	unsigned char root_addr[12];
	uint8_t pad3[2];
	uint32_t root_cost[2];
	uint16_t sender_prio[2];
	unsigned char sender_addr[12];
	uint16_t port[2], msg_age[2], max_age[2], hello_time[2], forward_delay[2];
	uint16_t bitmask, invflags;
};
static_assert(sizeof(stp_view) == 72);

TEST(BridgeStp, OpenRanges)
{
	korvan::Rule low_rule = bridge("-m stp --stp-port :100");
	const stp_view &low = kvtest::payload<stp_view>(low_rule);
	EXPECT_EQ(low.port[0], 0);
	EXPECT_EQ(low.port[1], 100);
	// Only --stp-port is set, and it is field 7 ('h').
	EXPECT_EQ(low.bitmask, 1 << 7);
	korvan::Rule high_rule = bridge("-m stp --stp-port 100: --stp-root-cost 7:");
	const stp_view &high = kvtest::payload<stp_view>(high_rule);
	EXPECT_EQ(high.port[0], 100);
	// An open upper end fills in the type's maximum: 65535 for a 16-bit port, 4294967295 for the
	// 32-bit root cost.
	EXPECT_EQ(high.port[1], 65535);
	EXPECT_EQ(high.root_cost[1], 4294967295u);
	expect_refused("-m stp --stp-port 200:100", "Bad --stp-port-range");
	// Values one past each width are refused: 65536 for 16 bits, 4294967296 for 32.
	expect_refused("-m stp --stp-msg-age 65536", "Bad --stp-msg-age range");
	expect_refused("-m stp --stp-root-cost 4294967296", "Bad --stp-root-cost range");
	expect_refused("-m stp --stp-hello-time x", "Bad --stp-hello-time range");
}

TEST(BridgeStp, TypesFlagsAndAddresses)
{
	korvan::Rule rule = bridge("-m stp --stp-type 0x80 ! --stp-flags 1 --stp-sender-addr 00:11:22:33:44:55");
	EXPECT_EQ(kvtest::payload<stp_view>(rule).type, 128);
	// 0x80 and 1 list by their names, and the flag's '!' comes after the option name.
	EXPECT_EQ(kvtest::print(rule),
		  "--stp-type tcn --stp-flags ! topology-change --stp-sender-addr 00:11:22:33:44:55 ");
	EXPECT_EQ(kvtest::payload<stp_view>(bridge("-m stp --stp-type TCN")).type, 128);
	expect_refused("-m stp --stp-type 256", "Bad --stp-type argument");
	expect_refused("-m stp --stp-flags nope", "Bad --stp-flags argument");
	expect_refused("-m stp --stp-root-addr zz", "Bad --stp-root-addr address");
	expect_refused("-m stp --stp-type 1 --stp-type 2", "Multiple use of same option not allowed");
}

TEST(BridgeStp, SavedFormRebuildsEveryField)
{
	// Sets every field once, two of them negated, so each offset and bit is checked through save
	// and rebuild.
	expect_saved_form_rebuilds("-m stp --stp-type 5 --stp-flags 0 --stp-root-prio 1:2 ! --stp-root-addr "
				   "00:11:22:33:44:55/ff:ff:ff:00:00:00 --stp-root-cost 9 --stp-sender-prio :3 "
				   "--stp-port 4: --stp-msg-age 1 --stp-max-age 2 --stp-hello-time 3 "
				   "! --stp-forward-delay 4:5");
}

// ---- among ----------------------------------------------------------------------

struct among_view {
	// The fixed part of the among payload; 12-byte pairs follow it, so each pair adds 12 to
	// blob_size.
	uint64_t src_count;
	uint8_t src_invert, src_has_ip, pad1[6];
	uint64_t dst_count;
	uint8_t dst_invert, dst_has_ip, pad2[6];
};

TEST(BridgeAmong, ListsAreSortedAndSourceGoesFirst)
{
	korvan::Rule rule = bridge("-m among --among-dst 00:00:00:00:00:03,00:00:00:00:00:01=10.0.0.1 "
				   "! --among-src 0:0:0:0:0:9,0:0:0:0:0:8");
	const among_view &p = kvtest::payload<among_view>(rule);
	// Counts follow the pairs given, only the list after '!' is inverted, and only the destination
	// list has an address with an IP.
	EXPECT_EQ(p.src_count, 2u);
	EXPECT_EQ(p.dst_count, 2u);
	EXPECT_EQ(p.src_invert, 1);
	EXPECT_EQ(p.dst_has_ip, 1);
	EXPECT_EQ(p.src_has_ip, 0);
	EXPECT_EQ(kvtest::only(rule).blob->blob_size, 64 + 4 * 12);
	// Each list is sorted by address, and the source list prints first though given second.
	EXPECT_EQ(kvtest::print(rule), "--among-src ! 0:0:0:0:0:8,0:0:0:0:0:9 "
				       "--among-dst 0:0:0:0:0:1=10.0.0.1,0:0:0:0:0:3 ");
	EXPECT_TRUE(kvtest::round_trips(rule));
}

TEST(BridgeAmong, EmptyElementsAddNoPair)
{
	// A trailing comma once stored an all-zero pair, which matched 00:00:00:00:00:00.
	korvan::Rule rule = bridge("-m among --among-src 0:0:0:0:0:1,,0:0:0:0:0:2,");
	// Empty elements, inner or trailing, add no pair: two pairs, so blob_size grows by only 2 *
	// 12.
	EXPECT_EQ(kvtest::payload<among_view>(rule).src_count, 2u);
	EXPECT_EQ(kvtest::only(rule).blob->blob_size, 64 + 2 * 12);
	EXPECT_EQ(kvtest::print(rule), "--among-src 0:0:0:0:0:1,0:0:0:0:0:2 ");
}

TEST(BridgeAmong, Refusals)
{
	// These two messages end in a newline, unlike the others.
	expect_refused("-m among --among-src 0:0:0:0:0:1=10.0.0", "Invalid IP address '10.0.0'\n");
	expect_refused("-m among --among-src 0:0:0:0:1", "Invalid MAC address '0:0:0:0:1'\n");
	// One list of each kind: a second one would be merged with the first.
	expect_refused("-m among --among-src 0:0:0:0:0:1 --among-src 0:0:0:0:0:2",
		       "Multiple use of same option not allowed");
	std::string many;
	// Builds 5456 distinct addresses, the last two bytes being i / 256 and i % 256, one more than
	// the limit named in the message.
	for (int i = 0; i < 5456; ++i)
		many += std::string(many.empty() ? "" : ",") + "0:0:0:0:" + std::to_string(i / 256 % 256) + ":" +
			std::to_string(i % 256);
	expect_refused("-m among --among-dst " + many, "Too many addresses in the among lists (at most 5455)");
}

class BridgeAmongFile : public ::testing::Test {
protected:
	// Unique per process, so parallel runs do not share the file.
	std::string path = ::testing::TempDir() + "among-list-" + std::to_string(getpid());
	// Each write truncates, so each case sees only its own text.
	void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
	// Runs after every case, also a failed one.
	void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(BridgeAmongFile, OneLineWithItsNewline)
{
	// One line ending in a newline is read as a list and, with '!', prints as an inverted, sorted
	// --among-src.
	write("0:0:0:0:0:2,0:0:0:0:0:1=1.2.3.4\n");
	korvan::Rule rule = bridge("-m among ! --among-src-file " + path);
	EXPECT_EQ(kvtest::print(rule), "--among-src ! 0:0:0:0:0:1=1.2.3.4,0:0:0:0:0:2 ");
	write("0:0:0:0:0:1");
	// A file with no final newline is refused, and so is an empty one below.
	expect_refused("-m among --among-dst-file " + path, "File should end with a newline");
	write("");
	expect_refused("-m among --among-dst-file " + path, "File should end with a newline");
	write("0:0:0:0:0:1\n0:0:0:0:0:2\n");
	// A second line is refused even though each line alone is valid.
	expect_refused("-m among --among-dst-file " + path, "File should only contain one line");
	// A missing file is named in the refusal.
	expect_refused("-m among --among-dst-file " + path + ".missing", "Couldn't open file '" + path + ".missing'");
}

TEST(BridgeAmong, StoredCountsBeyondTheBlobAreNotRead)
{
	// A fixed part that claims 1000 pairs, and one pair.
	std::vector<unsigned char> payload(32 + 12, 0);
	// 1000 as a little-endian 64-bit count: 0xe8 + 0x03 * 256.
	payload[0] = 0xe8; // src_count 1000
	payload[1] = 0x03;
	// The last byte of the first pair's address, making it 0:0:0:0:0:1.
	payload[32 + 5] = 1;
	korvan::Rule rule = kvtest::stored(korvan::Kind::match, "among", 0, payload, BRIDGE);
	// Only the one pair inside the blob is listed, not the 1000 the count claims.
	EXPECT_EQ(kvtest::print(rule), "--among-src 0:0:0:0:0:1 ");
}

// ---- vlan -----------------------------------------------------------------------

struct vlan_view {
	uint16_t id;
	uint8_t prio, pad;
	uint16_t encap;
	uint8_t bitmask, invflags;
};

TEST(BridgeVlan, EncapsulationWidths)
{
	korvan::Rule rule = bridge("-m vlan --vlan-encap 0x0800 ! --vlan-id 5");
	// Stored in network order.
	EXPECT_EQ(kvtest::payload<vlan_view>(rule).encap, htons(0x0800));
	// The id lists before the encapsulation although given after it; encap shows four hex digits
	// without 0x.
	EXPECT_EQ(kvtest::print(rule), "--vlan-id ! 5 --vlan-encap 0800 ");
	EXPECT_EQ(kvtest::translate(rule), "vlan id != 5 vlan type 0x0800 ");
	// Hex without 0x, as print writes it, parses back to the same payload.
	EXPECT_TRUE(kvtest::round_trips(bridge("-m vlan --vlan-encap 86dd --vlan-prio 7")));
	// 0x3B is 59, just under the minimum 60.
	expect_refused("-m vlan --vlan-encap 0x3B", "Invalid --vlan-encap range ('0x3B')");
	// Wider than 16 bits: refused, not cut to 0x0800.
	expect_refused("-m vlan --vlan-encap 0x10800", "Invalid --vlan-encap range ('0x10800')");
	expect_refused("-m vlan --vlan-encap nothing", "Unknown --vlan-encap value ('nothing')");
	// 4095 is one past MAX_VLAN_ID.
	expect_refused("-m vlan --vlan-id 4095", "Invalid --vlan-id range ('4095')");
	expect_refused("-m vlan --vlan-prio 8", "Invalid --vlan-prio range ('8')");
}

// ---- mark and mark_m --------------------------------------------------------------

struct mark_view {
	uint64_t mark;
	int32_t target;
	uint8_t pad[4];
};
struct mark_m_view {
	uint64_t mark, mask;
	uint8_t invert, bitmask, pad[6];
};

TEST(BridgeMark, ActionAndVerdictNibbles)
{
	korvan::Rule set = bridge("-j mark --mark-set 0x10");
	// Action bits -16 (set) with verdict bits 0xf (ACCEPT): the word is -1.
	EXPECT_EQ(kvtest::payload<mark_view>(set).target & ~0xf, -16);
	EXPECT_EQ(kvtest::payload<mark_view>(set).target, -1);
	EXPECT_EQ(kvtest::print(set), "--mark-set 0x10 --mark-target ACCEPT");
	korvan::Rule orred = bridge("-j mark --mark-or 1 --mark-target DROP");
	// Or's action bits -32 are 0xFFFFFFE0; DROP fills the low bits with 0xE.
	EXPECT_EQ(kvtest::payload<mark_view>(orred).target, static_cast<int32_t>(0xFFFFFFE0 | 0xE));
	// The action's prefix follows 'meta mark set ', and the empty verdict slot leaves two trailing
	// spaces.
	EXPECT_EQ(kvtest::translate(orred), "meta mark set meta mark or 0x1  ");
	// The verdict first, then the action: both nibbles survive.
	EXPECT_EQ(kvtest::payload<mark_view>(bridge("-j mark --mark-target RETURN --set-mark 2")).target,
		  static_cast<int32_t>(0xFFFFFFF0 | 0xC));
	// Two different actions are refused, naming the later one.
	expect_refused("-j mark --mark-set 1 --mark-or 2",
		       "--mark-or cannot be used together with specific --mark option");
	// --set-mark is another name for --mark-set, so this is a repeat.
	expect_refused("-j mark --mark-set 1 --set-mark 2", "Multiple use of same option not allowed");
	// Verdict names are case-sensitive here.
	expect_refused("-j mark --mark-target accept", "Illegal --mark-target target");
	expect_refused("-j mark --mark-xor 12z", "Bad MARK value '12z'");
	// No option at all leaves the seen word 0.
	expect_refused("-j mark", "You must specify some option");
}

TEST(BridgeMark, StoredVerdictOutsideTheTable)
{
	// Low bits 0x7 are no verdict in the table; the word 0xFFFFFFF7 lists as -9, its signed value.
	mark_view p{0x5, static_cast<int32_t>(0xFFFFFFF0 | 0x7), {}};
	korvan::Rule rule = kvtest::stored(korvan::Kind::target, "mark", 0, kvtest::bytes_of(p), BRIDGE);
	EXPECT_EQ(kvtest::print(rule), "--mark-set 0x5 --mark-target -9");
}

TEST(BridgeMarkM, ValueMaskAndAnyBit)
{
	korvan::Rule any = bridge("-m mark_m --mark /0x10");
	// A mask with no value selects the any-bit test, stored as 2.
	EXPECT_EQ(kvtest::payload<mark_m_view>(any).bitmask, 2);
	EXPECT_EQ(kvtest::translate(any), "meta mark and 0x10 != 0 ");
	// For the any-bit test the sign is reversed: '!= 0' without '!', plain 0 with it.
	EXPECT_EQ(kvtest::translate(bridge("-m mark_m ! --mark /0x10")), "meta mark and 0x10 0 ");
	korvan::Rule masked = bridge("-m mark_m ! --mark 3/0xf");
	EXPECT_EQ(kvtest::print(masked), "--mark ! 0x3/0xf ");
	// With a partial mask both values list, and the translation compares the masked mark.
	EXPECT_EQ(kvtest::translate(masked), "meta mark and 0xf != 0x3 ");
	// A value alone gets the full 32-bit mask.
	EXPECT_EQ(kvtest::payload<mark_m_view>(bridge("-m mark_m --mark 7")).mask, 0xffffffffu);
	// A '/' must be followed by a mask, no trailing text may remain, and '/' alone has neither
	// part.
	expect_refused("-m mark_m --mark 1/", "Bad mark value '1/'");
	expect_refused("-m mark_m --mark 1x", "Bad mark value '1x'");
	expect_refused("-m mark_m --mark /", "Bad mark value '/'");
	expect_refused("-m mark_m", "You must specify proper arguments");
}

// ---- snat, dnat and mangle ---------------------------------------------------------------

struct nat_view {
	unsigned char mac[6];
	uint8_t pad[2];
	int32_t target;
	uint8_t pad2[4];
};

TEST(BridgeNat, VerdictsAndArpRewrite)
{
	korvan::Rule plain = bridge("-j snat --to-src 00:11:22:33:44:55");
	// Without --snat-target the word is -1, which translates as accept.
	EXPECT_EQ(kvtest::payload<nat_view>(plain).target, -1);
	EXPECT_EQ(kvtest::translate(plain), "ether saddr set 0:11:22:33:44:55 accept ");
	korvan::Rule arp = bridge("-j snat --snat-target DROP --snat-arp --to-src 0:1:2:3:4:5");
	// DROP sets the low bits to 0xE and --snat-arp's XOR clears 0x10: 0xFFFFFFEE.
	EXPECT_EQ(kvtest::payload<nat_view>(arp).target, static_cast<int32_t>(0xFFFFFFEE));
	EXPECT_EQ(kvtest::print(arp), "--to-src 00:01:02:03:04:05 --snat-arp --snat-target DROP");
	// With --snat-arp there is no translation at all.
	EXPECT_EQ(kvtest::translate(arp), std::nullopt);
	// CONTINUE leaves the word at -3.
	EXPECT_EQ(kvtest::payload<nat_view>(bridge("-j dnat --dnat-target CONTINUE --to-dst 0:1:2:3:4:5")).target, -3);
	expect_refused("-j dnat --to-dst 0:1:2:3:4:5 --dnat-target accept", "Illegal --dnat-target target");
	expect_refused("-j snat --to-src 0:1:2:3:4", "Problem with specified --to-source mac");
	expect_refused("-j dnat --to-destination nope", "Problem with specified --to-destination mac");
	// A second --snat-arp is refused; its XOR would otherwise toggle the ARP bit back.
	expect_refused("-j snat --snat-arp --snat-arp", "Multiple use of same option not allowed");
	expect_refused("-j dnat", "You must specify proper arguments");
}

TEST(BridgeNat, StoredVerdictOutsideTheTable)
{
	nat_view p{{0, 1, 2, 3, 4, 5}, {}, -7, {}};
	korvan::Rule rule = kvtest::stored(korvan::Kind::target, "dnat", 0, kvtest::bytes_of(p), BRIDGE);
	// A stored verdict of -7 lists as a number and translates as an empty verdict slot.
	EXPECT_EQ(kvtest::print(rule), "--to-dst 00:01:02:03:04:05 --dnat-target -7");
	EXPECT_EQ(kvtest::translate(rule), "ether daddr set 0:1:2:3:4:5  ");
}

TEST(ArpMangle, HardwareRewritesNeedTheRulesLengthTest)
{
	constexpr uint16_t ARP = KV_FAMILY_ARP;
	// Rewriting a hardware address needs the rule's own --h-length 6, not negated.
	korvan::Rule rule =
		kvtest::build("--h-length 6 -j mangle --mangle-mac-d 0:1:2:3:4:5 --mangle-target DROP", ARP);
	// The listing starts with a space.
	EXPECT_EQ(kvtest::print(rule), " --mangle-mac-d 00:01:02:03:04:05 --mangle-target DROP");
	EXPECT_TRUE(kvtest::round_trips(rule));
	expect_refused("-j mangle --mangle-mac-s 0:1:2:3:4:5", "no --h-length defined", ARP);
	expect_refused("! --h-length 6 -j mangle --mangle-mac-s 0:1:2:3:4:5",
		       "! --h-length not allowed for --mangle-mac-s", ARP);
	expect_refused("--h-length 8 -j mangle --mangle-mac-s 0:1:2:3:4:5", "only --h-length 6 supported", ARP);
	expect_refused("--h-length 6 -j mangle --mangle-mac-s 0:1:2", "invalid source MAC", ARP);
	expect_refused("-j mangle --mangle-target accept", "bad target for --mangle-target", ARP);
	// A mangle target with no option lists as nothing.
	EXPECT_EQ(kvtest::print(kvtest::build("-j mangle", ARP)), "");
}

// ---- log and ltlog ---------------------------------------------------------------------

struct log_view {
	// Prefix holds 29 characters and a terminating NUL.
	uint8_t level;
	char prefix[30];
	uint8_t pad;
	uint32_t bitmask;
	uint8_t pad2[4];
};

TEST(BridgeLog, PrefixLimitsAndLevels)
{
	const std::string p29(29, 'p');
	korvan::Rule longest = bridge("-j log --log-prefix " + p29 + " --log-level 6");
	EXPECT_EQ(std::string(kvtest::payload<log_view>(longest).prefix), p29);
	// At this level the translation names no level; the next case, given none, shows 'level
	// notice' with its quotes escaped.
	EXPECT_EQ(kvtest::translate(longest), "log prefix \"" + p29 + "\" flags ether ");
	EXPECT_EQ(kvtest::translate(bridge("-j log --log-prefix 'a b'"), true),
		  "log prefix \\\"a b\\\" level notice flags ether ");
	// 30 characters no longer fit.
	expect_refused("-j log --log-prefix " + p29 + "q", "Prefix too long");
	expect_refused("-j log --log-prefix 'a\"b'", "Use of \\\" is not allowed in the prefix");
	expect_refused("-j log ! --log-prefix x", "Unexpected `!` after --log-prefix");
	expect_refused("-j log ! --log-ip6", "Unexpected `!' after --log-ip6");
	expect_refused("-j log ! --log", "Unexpected `!' after --log");
	expect_refused("-j log --log-level 8", "Problem with the log-level");
	// 'Info' is refused just as 8 is.
	expect_refused("-j log --log-level Info", "Problem with the log-level");
}

TEST(BridgeLog, StoredLevelOutsideTheTable)
{
	log_view p{};
	// Level 9 is outside the table: it lists as a number and has no translation.
	p.level = 9;
	korvan::Rule rule = kvtest::stored(korvan::Kind::target, "log", 0, kvtest::bytes_of(p), BRIDGE);
	EXPECT_EQ(kvtest::print(rule), "--log-level 9 --log-prefix \"\" ");
	EXPECT_EQ(kvtest::translate(rule), std::nullopt);
}

struct ltlog_view {
	uint32_t copy_len;
	uint16_t group, threshold, flags;
	uint8_t pad[2];
	// Holds 63 characters and a terminating NUL.
	char prefix[64];
	uint8_t pad2[4];
};

TEST(BridgeLtlog, PrefixGroupAndThreshold)
{
	const std::string p63(63, 'p');
	korvan::Rule rule = bridge("-j ltlog --ltlog-prefix " + p63 + " --ltlog-group 65535 --ltlog-threshold 3");
	// 65535, the largest 16-bit group, is kept whole.
	EXPECT_EQ(kvtest::payload<ltlog_view>(rule).group, 65535);
	EXPECT_TRUE(kvtest::round_trips(rule));
	// With no group given the translation names group 1, and --ltlog-range becomes snaplen.
	EXPECT_EQ(kvtest::translate(bridge("-j ltlog --ltlog-prefix 'x y' --ltlog-range 9"), true),
		  "log prefix \\\"x y\\\" group 1 snaplen 9 ");
	expect_refused("-j ltlog --ltlog-prefix " + p63 + "q", "Prefix too long for ltlog-prefix");
	// --ltlog together with --ltlog-prefix or --ltlog-range is refused in either order as a
	// repeat.
	expect_refused("-j ltlog --ltlog --ltlog-prefix x", "Multiple use of same option not allowed");
	expect_refused("-j ltlog --ltlog-range 1 --ltlog", "Multiple use of same option not allowed");
	// Group 0 is refused.
	expect_refused("-j ltlog --ltlog-group 0", "--ltlog-group must be a number!");
	// 16-bit fields: larger numbers once became their low 16 bits (65536: group 0).
	expect_refused("-j ltlog --ltlog-group 65536", "--ltlog-group must be a number!");
	// Also refused rather than cut to its low 16 bits.
	expect_refused("-j ltlog --ltlog-threshold 65537", "--ltlog-threshold must be a number!");
	expect_refused("-j ltlog ! --ltlog-range 5", "The use of '!' makes no sense for the ltlog watcher");
	// --ltlog-group and --ltlog combine: --ltlog does not stand for the group.
	EXPECT_EQ(kvtest::print(bridge("-j ltlog --ltlog-group 4 --ltlog")), "--ltlog-group 4 ");
}

// "--option ! value" is a negation wherever it stands, also as the last words:
// a value "!" would save as a text that reads back as a negation.
TEST(BridgeOptions, ExclamationMarkAfterAnOptionIsAlwaysTheSign)
{
	// A '!' after the option is always a negation, so the option has no argument left.
	expect_refused("-j ltlog --ltlog-prefix !", "ltlog: option \"--ltlog-prefix\" requires an argument\n");
	expect_refused("-j log --log-prefix !", "log: option \"--log-prefix\" requires an argument\n");
	// Likewise when another option follows the '!'.
	expect_refused("-j ltlog --ltlog-prefix ! --ltlog-group 1",
		       "The use of '!' makes no sense for the ltlog watcher");
	// A '!' inside a quoted value is only text.
	expect_saved_form_rebuilds("-j log --log-prefix \"a!\"");
	// The negated mark_m listing rebuilds the same bytes.
	expect_saved_form_rebuilds("-m mark_m --mark ! 5");
}

} // namespace
