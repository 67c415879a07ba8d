// mangle target (ARP rules): rewrites the sender and target hardware and IP
// addresses of ARP packets, then gives a verdict.  A hardware address may be
// rewritten only in a rule that tests for 6-byte hardware addresses.
// Getopt-style parse; print and save write the same option text.
#include "kv_plugin.hpp"

#include <cstdlib>
#include <cstring>
#include <netinet/ether.h>

namespace {

// 16+16+4+4 bytes, then the flag byte and 3 bytes of padding, then the 4-byte verdict: 48 bytes,
// as the asserts pin.
struct mangle_payload {
	unsigned char src_devaddr[16]; // the first 6 bytes are used
	unsigned char tgt_devaddr[16];
	uint32_t src_ip; // network order
	uint32_t tgt_ip;
	uint8_t flags;
	uint8_t padding[3];
	int32_t verdict;
};
static_assert(sizeof(mangle_payload) == 48);
static_assert(offsetof(mangle_payload, src_ip) == 32);
static_assert(offsetof(mangle_payload, flags) == 40);
static_assert(offsetof(mangle_payload, verdict) == 44);

// Each bit marks one field to rewrite, and print writes only the flagged fields.
enum : uint8_t { MANGLE_SRC_MAC = 0x01, MANGLE_TGT_MAC = 0x02, MANGLE_SRC_IP = 0x04, MANGLE_TGT_IP = 0x08 };

constexpr size_t MAC_SIZE = 6;

// The verdict names --mangle-target accepts (case-sensitive).
struct MangleVerdict {
	const char *name;
	int32_t value;
};
// These values are not those of the bridge verdict table: DROP is 0, ACCEPT 1 and CONTINUE -1.
const MangleVerdict mangle_verdicts[] = {{"DROP", 0}, {"ACCEPT", 1}, {"CONTINUE", -1}};
constexpr int32_t MANGLE_ACCEPT = 1;

enum : int { OPT_IP_S = '1', OPT_IP_D = '2', OPT_MAC_S = '3', OPT_MAC_D = '4', OPT_TARGET = '5' };

const struct option mangle_options[] = {
	{"mangle-ip-s", required_argument, nullptr, OPT_IP_S},
	{"mangle-ip-d", required_argument, nullptr, OPT_IP_D},
	{"mangle-mac-s", required_argument, nullptr, OPT_MAC_S},
	{"mangle-mac-d", required_argument, nullptr, OPT_MAC_D},
	{"mangle-target", required_argument, nullptr, OPT_TARGET},
	{nullptr, 0, nullptr, 0},
};

void mangle_help()
{
	std::printf("mangle target options:\n"
		    "--mangle-ip-s IP address\n"
		    "--mangle-ip-d IP address\n"
		    "--mangle-mac-s MAC address\n"
		    "--mangle-mac-d MAC address\n"
		    "--mangle-target target (DROP, CONTINUE or ACCEPT -- default is ACCEPT)\n");
}

// A rule without --mangle-target has the ACCEPT verdict, which print then leaves out.
void mangle_init(kv_blob *blob) { kv::payload<mangle_payload>(blob)->verdict = MANGLE_ACCEPT; }

// The first address the text resolves to.
uint32_t parse_ip(const char *text)
{
	in_addr *addrs = nullptr;
	in_addr mask;
	unsigned int count = 0;
	korvan_ipparse_any(text, &addrs, &mask, &count);
	// Only the first of the resolved addresses is kept; if none is resolved, 0 is stored. The
	// address array is freed here.
	uint32_t first = count > 0 ? addrs[0].s_addr : 0;
	std::free(addrs);
	return first;
}

// What the rule's own hardware-length test must be for a MAC rewrite: given,
// not inverted, and 6.
struct MacRewrite {
	const char *inverted_error;
	const char *invalid_error;
};

// Before parsing the MAC, reads the rule's ARP entry at fixed offsets. A hardware-length test must
// be present (nonzero mask), not inverted, and equal to 6. Each option passes its own messages.
void parse_mac(const void *entry, const char *text, unsigned char *out, const MacRewrite &messages)
{
	const auto *e = static_cast<const unsigned char *>(entry);
	uint16_t invflags;
	// Copied out because the offset into the raw entry bytes need not be aligned for uint16_t.
	std::memcpy(&invflags, e + KV_ENTRY_ARP_INVFLAGS_OFFSET, sizeof invflags);
	if (e[KV_ENTRY_ARP_HLEN_MASK_OFFSET] == 0)
		KV_PARAM_FAIL("no --h-length defined");
	if (invflags & KV_ENTRY_ARP_INV_HLEN)
		KV_PARAM_FAIL("%s", messages.inverted_error);
	if (e[KV_ENTRY_ARP_HLEN_OFFSET] != MAC_SIZE)
		KV_PARAM_FAIL("only --h-length 6 supported");
	const ether_addr *addr = ether_aton(text);
	if (addr == nullptr)
		KV_PARAM_FAIL("%s", messages.invalid_error);
	std::memcpy(out, addr->ether_addr_octet, MAC_SIZE);
}

// Each option fills its field, sets its flag and returns 1, and any other option returns 0. A
// repeated option overwrites the earlier value.
int mangle_parse(int c, char **, int, uint32_t *, const void *entry, kv_blob **blob)
{
	mangle_payload *p = kv::payload<mangle_payload>(*blob);
	switch (c) {
	case OPT_IP_S:
		p->src_ip = parse_ip(optarg);
		p->flags |= MANGLE_SRC_IP;
		return 1;
	case OPT_IP_D:
		p->tgt_ip = parse_ip(optarg);
		p->flags |= MANGLE_TGT_IP;
		return 1;
	case OPT_MAC_S:
		parse_mac(entry, optarg, p->src_devaddr,
			  {"! --h-length not allowed for --mangle-mac-s", "invalid source MAC"});
		p->flags |= MANGLE_SRC_MAC;
		return 1;
	case OPT_MAC_D:
		parse_mac(entry, optarg, p->tgt_devaddr,
			  {"! hln not allowed for --mangle-mac-d", "invalid target MAC"});
		p->flags |= MANGLE_TGT_MAC;
		return 1;
	case OPT_TARGET:
		// Names are compared exactly, so "accept" fails.
		for (const MangleVerdict &v : mangle_verdicts) {
			if (std::strcmp(optarg, v.name) == 0) {
				p->verdict = v.value;
				return 1;
			}
		}
		KV_PARAM_FAIL("bad target for --mangle-target");
	default:
		return 0;
	}
}

// Nothing is required: a rule without options rewrites nothing and gives ACCEPT.
void mangle_final_check(uint32_t) {}

void print_ip(const char *label, uint32_t ip, int numeric)
{
	in_addr a{ip};
	std::printf("%s%s", label, numeric ? korvan_ipaddr_to_numeric(&a) : korvan_ipaddr_to_anyname(&a));
}

void print_mac(const char *label, const unsigned char *mac)
{
	std::printf("%s", label);
	korvan_print_mac(mac);
}

void mangle_print(const void *, const kv_blob *blob, int numeric)
{
	const mangle_payload *p = kv::payload<mangle_payload>(blob);
	if (p->flags & MANGLE_SRC_IP)
		print_ip(" --mangle-ip-s ", p->src_ip, numeric);
	if (p->flags & MANGLE_SRC_MAC)
		print_mac(" --mangle-mac-s ", p->src_devaddr);
	if (p->flags & MANGLE_TGT_IP)
		print_ip(" --mangle-ip-d ", p->tgt_ip, numeric);
	if (p->flags & MANGLE_TGT_MAC)
		print_mac(" --mangle-mac-d ", p->tgt_devaddr);
	// The verdict is written only when it is not ACCEPT. Any value other than 0, not only -1,
	// prints as CONTINUE.
	if (p->verdict != MANGLE_ACCEPT)
		std::printf(" --mangle-target %s", p->verdict == 0 ? "DROP" : "CONTINUE");
}

// Save is print with numeric 0, so addresses go through korvan_ipaddr_to_anyname.
void mangle_save(const void *entry, const kv_blob *blob) { mangle_print(entry, blob, 0); }

kv_target mangle_target =
	KV_TARGET(.name = "mangle", .family = KV_FAMILY_ARP, KV_PAYLOAD(mangle_payload), .help = mangle_help,
		  .init = mangle_init, .parse_legacy = mangle_parse, .final_check_legacy = mangle_final_check,
		  .print = mangle_print, .save = mangle_save, .legacy_options = mangle_options);

} // namespace

KV_PLUGIN_INIT(libkva_mangle_init) { kv::register_records(mangle_target); }
