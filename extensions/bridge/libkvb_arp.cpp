// arp match (bridge rules): the fields of a bridged ARP packet - opcode,
// hardware and protocol type, sender and target IP and MAC addresses, and the
// gratuitous test.  Getopt-style parse; the listing is the print form.
#include "bridge_ext.hpp"

#include <strings.h>

namespace {

// Each test keeps its value, plus a mask for addresses, in its own fields. bitmask records which
// tests were given and invflags which of those were given with '!'. A test whose bit is clear in
// bitmask has fields that print never reads.
struct arp_payload {
	uint16_t htype; // all numbers and addresses in network order
	uint16_t ptype;
	uint16_t opcode;
	uint8_t padding1[2];
	// parse_ip ANDs the address with its mask before storing it, so bits outside the mask are
	// always zero here.
	uint32_t src_ip; // already masked
	uint32_t src_ip_mask;
	uint32_t dst_ip;
	uint32_t dst_ip_mask;
	unsigned char src_mac[6];
	unsigned char src_mac_mask[6];
	unsigned char dst_mac[6];
	unsigned char dst_mac_mask[6];
	uint8_t bitmask;
	uint8_t invflags;
	uint8_t padding2[6];
};
// These asserts pin the payload layout. Moving or resizing a field stops the build rather than
// changing the blob's bytes.
static_assert(sizeof(arp_payload) == 56);
static_assert(offsetof(arp_payload, src_ip) == 8);
static_assert(offsetof(arp_payload, src_mac) == 24);
static_assert(offsetof(arp_payload, dst_mac_mask) == 42);
static_assert(offsetof(arp_payload, bitmask) == 48);

// Tests of bitmask and invflags; the option of each is its bit's index + '1'.
enum : uint8_t {
	// arp_parse computes the bit as 1 << (c - '1') and then switches on it. Reordering these
	// values or the option codes would send an option to the wrong field.
	ARP_OPCODE = 0x01,
	ARP_HTYPE = 0x02,
	ARP_PTYPE = 0x04,
	ARP_SRC_IP = 0x08,
	ARP_DST_IP = 0x10,
	ARP_SRC_MAC = 0x20,
	ARP_DST_MAC = 0x40,
	ARP_GRATUITOUS = 0x80,
};

// "arp-opcode" and "arp-op" share code '1' and so share a seen bit. Giving both counts as giving
// the opcode twice.
const struct option arp_options[] = {
	{"arp-opcode", required_argument, nullptr, '1'},  {"arp-op", required_argument, nullptr, '1'},
	{"arp-htype", required_argument, nullptr, '2'},   {"arp-ptype", required_argument, nullptr, '3'},
	{"arp-ip-src", required_argument, nullptr, '4'},  {"arp-ip-dst", required_argument, nullptr, '5'},
	{"arp-mac-src", required_argument, nullptr, '6'}, {"arp-mac-dst", required_argument, nullptr, '7'},
	{"arp-gratuitous", no_argument, nullptr, '8'},    {nullptr, 0, nullptr, 0},
};

// Opcode names; the value is the position, from 1.
const char *const opcode_names[] = {
	"Request",     "Reply",       "Request_Reverse", "Reply_Reverse", "DRARP_Request",
	"DRARP_Reply", "DRARP_Error", "InARP_Request",   "ARP_NAK",
};
// This is 9, the number of named opcodes. The help text and print use it as the upper bound of a
// name's position.
constexpr unsigned int OPCODE_COUNT = sizeof opcode_names / sizeof opcode_names[0];

void arp_help()
{
	std::printf("arp options:\n"
		    "--arp-opcode  [!] opcode        : ARP opcode (integer or string)\n"
		    "--arp-htype   [!] type          : ARP hardware type (integer or string)\n"
		    "--arp-ptype   [!] type          : ARP protocol type (hexadecimal or string)\n"
		    "--arp-ip-src  [!] address[/mask]: ARP IP source specification\n"
		    "--arp-ip-dst  [!] address[/mask]: ARP IP target specification\n"
		    "--arp-mac-src [!] address[/mask]: ARP MAC source specification\n"
		    "--arp-mac-dst [!] address[/mask]: ARP MAC target specification\n"
		    "[!] --arp-gratuitous            : ARP gratuitous packet\n"
		    " opcode strings: ");
	for (unsigned int i = 0; i < OPCODE_COUNT; ++i)
		std::printf(" %d = %s\n", i + 1, opcode_names[i]);
	std::printf(" hardware type string: 1 = Ethernet\n"
		    " protocol type string: see /etc/ethertypes\n");
}

// A decimal number up to 0xffff is tried first, so numbers beyond the table are accepted as they
// are. Only then is the text looked up by name, ignoring case, for example "reply" gives 2.
uint16_t parse_opcode(const char *text)
{
	uint64_t v;
	if (kvb::whole_number(text, 10, 0xffff, &v))
		return static_cast<uint16_t>(v);
	for (unsigned int i = 0; i < OPCODE_COUNT; ++i)
		if (strcasecmp(text, opcode_names[i]) == 0)
			return static_cast<uint16_t>(i + 1);
	KV_PARAM_FAIL("Problem with specified ARP opcode");
}

// A decimal number is taken first. The only name accepted is "Ethernet", in any case, which gives
// 1.
uint16_t parse_htype(const char *text)
{
	uint64_t v;
	if (kvb::whole_number(text, 10, 0xffff, &v))
		return static_cast<uint16_t>(v);
	if (strcasecmp(text, "Ethernet") == 0)
		return 1;
	KV_PARAM_FAIL("Problem with specified ARP hardware type");
}

// A bare number is read in base 16, so "800" gives 0x800. Otherwise the name is looked up in the
// ethertype database.
uint16_t parse_ptype(const char *text)
{
	uint64_t v;
	if (kvb::whole_number(text, 16, 0xffff, &v))
		return static_cast<uint16_t>(v);
	if (const korvan_ethertypeent *e = korvan_getethertypebyname(text))
		return static_cast<uint16_t>(e->e_ethertype);
	KV_PARAM_FAIL("Problem with specified ARP protocol type");
}

// "address[/mask]" with a dotted or prefix-length mask.  A prefix length of 0
// is the empty mask: the test then matches every address, as /0 says.
void parse_ip(const char *text, uint32_t *addr, uint32_t *mask)
{
	std::string address = text;
	unsigned char bytes[4];
	*mask = 0xffffffffu;
	if (size_t slash = address.rfind('/'); slash != std::string::npos) {
		std::string mask_text = address.substr(slash + 1);
		address.resize(slash);
		uint64_t prefix;
		if (kvb::dotted_quad(mask_text.c_str(), bytes))
			std::memcpy(mask, bytes, 4);
		else if (kvb::whole_number(mask_text.c_str(), 10, 32, &prefix))
			*mask = prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix));
		else
			KV_PARAM_FAIL("Problem with the IP mask '%s'", mask_text.c_str());
	}
	// The address is parsed only after the "/mask" tail has been cut off by resize.
	if (!kvb::dotted_quad(address.c_str(), bytes))
		KV_PARAM_FAIL("Problem with the IP address '%s'", address.c_str());
	std::memcpy(addr, bytes, 4);
	*addr &= *mask;
}

void parse_mac(const char *text, unsigned char *mac, unsigned char *mask)
{
	if (korvan_parse_mac_and_mask(text, mac, mask) != 0)
		KV_PARAM_FAIL("Problem with ARP MAC address argument");
}

// Codes outside '1'..'8' belong to other extensions, so 0 hands them back. The test bit doubles as
// the seen bit. The '!' is recorded in invflags together with bitmask, before the value is parsed.
int arp_parse(int c, char **, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	if (c < '1' || c > '8')
		return 0;
	const uint8_t test = static_cast<uint8_t>(1u << (c - '1'));
	kvb::take_once(seen, test);
	arp_payload *p = kv::payload<arp_payload>(*blob);
	if (invert)
		p->invflags |= test;
	p->bitmask |= test;

	switch (test) {
	case ARP_OPCODE:
		p->opcode = htons(parse_opcode(optarg));
		break;
	case ARP_HTYPE:
		p->htype = htons(parse_htype(optarg));
		break;
	case ARP_PTYPE:
		p->ptype = htons(parse_ptype(optarg));
		break;
	case ARP_SRC_IP:
		parse_ip(optarg, &p->src_ip, &p->src_ip_mask);
		break;
	case ARP_DST_IP:
		parse_ip(optarg, &p->dst_ip, &p->dst_ip_mask);
		break;
	case ARP_SRC_MAC:
		parse_mac(optarg, p->src_mac, p->src_mac_mask);
		break;
	case ARP_DST_MAC:
		parse_mac(optarg, p->dst_mac, p->dst_mac_mask);
		break;
	// The gratuitous test takes no argument: setting its bit is all there is to do.
	case ARP_GRATUITOUS:
		break;
	}
	return 1;
}

void print_ip(uint32_t addr, uint32_t mask)
{
	in_addr a{addr}, m{mask};
	std::string address = korvan_ipaddr_to_numeric(&a); // both texts share static storage
	std::printf("%s%s ", address.c_str(), korvan_ipmask_to_numeric(&m));
}

void print_mac(const unsigned char *mac, const unsigned char *mask)
{
	korvan_print_mac_and_mask(mac, mask);
	std::printf(" ");
}

// The order of the tests here is fixed, independent of the order on the command line. Each label
// is followed by a value that the matching parse_* function reads back.
void arp_print(const void *, const kv_blob *blob, int)
{
	const arp_payload *p = kv::payload<arp_payload>(blob);
	// Every test writes its label, then "! ", then the value - except the
	// gratuitous test, which has no value and takes "!" in front.
	auto label = [p](uint8_t test, const char *text) {
		if (!(p->bitmask & test))
			return false;
		std::printf("%s%s", text, kvb::bang(p->invflags & test));
		return true;
	};
	if (label(ARP_OPCODE, "--arp-op ")) {
		// A known opcode prints by name, so 2 prints "Reply". Any other value, such as 0 or 20,
		// prints as a number, which parse_opcode also accepts.
		unsigned int op = ntohs(p->opcode);
		if (op >= 1 && op <= OPCODE_COUNT)
			std::printf("%s ", opcode_names[op - 1]);
		else
			std::printf("%d ", op);
	}
	if (label(ARP_HTYPE, "--arp-htype "))
		std::printf("%d ", ntohs(p->htype));
	if (label(ARP_PTYPE, "--arp-ptype "))
		std::printf("0x%x ", ntohs(p->ptype));
	if (label(ARP_SRC_IP, "--arp-ip-src "))
		print_ip(p->src_ip, p->src_ip_mask);
	if (label(ARP_DST_IP, "--arp-ip-dst "))
		print_ip(p->dst_ip, p->dst_ip_mask);
	if (label(ARP_SRC_MAC, "--arp-mac-src "))
		print_mac(p->src_mac, p->src_mac_mask);
	if (label(ARP_DST_MAC, "--arp-mac-dst "))
		print_mac(p->dst_mac, p->dst_mac_mask);
	// The '!' goes before this flag, matching the "[!] --arp-gratuitous" form in the help text.
	if (p->bitmask & ARP_GRATUITOUS)
		std::printf("%s--arp-gratuitous ", kvb::bang(p->invflags & ARP_GRATUITOUS));
}

kv_match arp_match = KV_MATCH(.name = "arp", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(arp_payload), .help = arp_help,
			      .parse_legacy = arp_parse, .print = arp_print, .legacy_options = arp_options);

} // namespace

KV_PLUGIN_INIT(libkvb_arp_init) { kv::register_records(arp_match); }
