// HMARK target: hashes selected, masked packet fields (addresses, ports or
// SPI, protocol; optionally from the connection-tracking tuple) with a seed,
// takes the hash modulo a number, adds an offset and writes the packet mark.
//
// Fields are chosen either one option each or with --hmark-tuple, whose
// elements stand for the options of full masks.  hmark_flags carries bit
// 1 << id of every option given (and HMARK_CT for the tuple's "ct"); the
// ports and the SPI share storage, so the final check keeps them apart.
#include "kv_plugin.hpp"

#include <cstring>
#include <strings.h>

namespace {

// ---- Payload -------------------------------------------------------------------

// Ports, or the SPI of ESP and AH packets: one storage, two uses.
union hmark_ports_or_spi {
	struct {
		uint16_t src;
		uint16_t dst;
	} ports;
	uint32_t spi;
};

// Ports, SPI values and masks in network byte order.
struct hmark_payload {
	kv_inet_addr src_mask;
	kv_inet_addr dst_mask;
	hmark_ports_or_spi port_mask; // ANDed into the ports or SPI
	hmark_ports_or_spi port_set;  // ORed into them
	uint32_t hmark_flags;
	uint16_t proto_mask; // host order
	uint8_t padding1[2];
	uint32_t hash_random;
	uint32_t hash_modulus;
	uint32_t mark_offset;
	uint8_t padding2[4];
};
static_assert(sizeof(hmark_payload) == 64);
static_assert(offsetof(hmark_payload, dst_mask) == 16);
static_assert(offsetof(hmark_payload, port_mask) == 32);
static_assert(offsetof(hmark_payload, port_set) == 36);
static_assert(offsetof(hmark_payload, hmark_flags) == 40);
static_assert(offsetof(hmark_payload, proto_mask) == 44);
static_assert(offsetof(hmark_payload, hash_random) == 48);
static_assert(offsetof(hmark_payload, mark_offset) == 56);

// ---- Options and flags ----------------------------------------------------------

enum : uint32_t {
	ID_SRC_PREFIX = 0,
	ID_DST_PREFIX = 1,
	ID_SPI = 2,
	ID_SPI_MASK = 3,
	ID_SPORT = 4,
	ID_DPORT = 5,
	ID_SPORT_MASK = 6,
	ID_DPORT_MASK = 7,
	ID_PROTO_MASK = 8,
	ID_RND = 9,
	ID_MOD = 10,
	ID_OFFSET = 11,
	ID_TUPLE = 13,
};

// hmark_flags: bit 1 << id for ids 0..11, and the conntrack bit.
constexpr uint32_t flag_of(uint32_t id) { return 1u << id; }
constexpr uint32_t HMARK_CT = 0x1000;

// The tuple's "ct" counts as a field for the final check; no option stands
// for it, so it gets a seen bit of the plug-in's own.
constexpr uint32_t SEEN_CT = kv::private_seen_bit(0);
// Any of these given: something to hash.
constexpr uint32_t SEEN_FIELDS = kv::seen_bits(ID_SRC_PREFIX, ID_DST_PREFIX, ID_SPI, ID_SPI_MASK, ID_SPORT, ID_DPORT,
					       ID_SPORT_MASK, ID_DPORT_MASK, ID_PROTO_MASK) |
				 SEEN_CT;

const kv_option_entry hmark_options[] = {
	{.name = "hmark-tuple", .type = OPT_STRING, .id = ID_TUPLE},
	{.name = "hmark-src-prefix",
	 .type = OPT_PREFIX_LEN_MASK,
	 .id = ID_SRC_PREFIX,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, src_mask)},
	{.name = "hmark-dst-prefix",
	 .type = OPT_PREFIX_LEN_MASK,
	 .id = ID_DST_PREFIX,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, dst_mask)},
	{.name = "hmark-sport-mask",
	 .type = OPT_UINT16,
	 .id = ID_SPORT_MASK,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, port_mask.ports.src)},
	{.name = "hmark-dport-mask",
	 .type = OPT_UINT16,
	 .id = ID_DPORT_MASK,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, port_mask.ports.dst)},
	{.name = "hmark-spi-mask",
	 .type = OPT_UINT32,
	 .id = ID_SPI_MASK,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, port_mask.spi)},
	{.name = "hmark-sport",
	 .type = OPT_UINT16,
	 .id = ID_SPORT,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, port_set.ports.src)},
	{.name = "hmark-dport",
	 .type = OPT_UINT16,
	 .id = ID_DPORT,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, port_set.ports.dst)},
	{.name = "hmark-spi",
	 .type = OPT_UINT32,
	 .id = ID_SPI,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, port_set.spi)},
	{.name = "hmark-proto-mask",
	 .type = OPT_UINT16,
	 .id = ID_PROTO_MASK,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, proto_mask)},
	{.name = "hmark-rnd",
	 .type = OPT_UINT32,
	 .id = ID_RND,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, hash_random)},
	{.name = "hmark-mod",
	 .type = OPT_UINT32,
	 .id = ID_MOD,
	 .flags = OPTF_MANDATORY | OPTF_STORE,
	 KV_STORE_AT(hmark_payload, hash_modulus),
	 .min = 1},
	{.name = "hmark-offset",
	 .type = OPT_UINT32,
	 .id = ID_OFFSET,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(hmark_payload, mark_offset)},
	{},
};

void hmark_help()
{
	std::printf("HMARK target options, i.e. modify hash calculation by:\n"
		    "  --hmark-tuple [src|dst|sport|dport|spi|proto|ct][,...]\n"
		    "  --hmark-mod value\t\t    ltmark modulus value\n"
		    "  --hmark-offset value\t\t    Last action add value to ltmark\n"
		    "\n"
		    "  --hmark-rnd\t\t\t    Random see for hashing\n"
		    " Alternatively, fine tuning of what will be included in hash calculation\n"
		    "  --hmark-src-prefix length\t    Source address mask CIDR prefix\n"
		    "  --hmark-dst-prefix length\t    Dest address mask CIDR prefix\n"
		    "  --hmark-sport-mask value\t    Mask src port with value\n"
		    "  --hmark-dport-mask value\t    Mask dst port with value\n"
		    "  --hmark-spi-mask value\t    For esp and ah AND spi with value\n"
		    "  --hmark-sport value\t\t    OR src port with value\n"
		    "  --hmark-dport value\t\t    OR dst port with value\n"
		    "  --hmark-spi value\t\t    For esp and ah OR spi with value\n"
		    "  --hmark-proto-mask value\t    Mask Protocol with value\n");
}

// ---- Tuple list ------------------------------------------------------------------

// The tuple's names, tried in this order; each sets the full mask of the
// option it stands for (or the conntrack bit) and that option's seen bit.
struct tuple_name {
	const char *name;
	uint32_t flag;
	uint32_t seen;
};

const tuple_name tuple_names[] = {
	{"ct", HMARK_CT, SEEN_CT},
	{"src", flag_of(ID_SRC_PREFIX), kv::seen_bit(ID_SRC_PREFIX)},
	{"dst", flag_of(ID_DST_PREFIX), kv::seen_bit(ID_DST_PREFIX)},
	{"sport", flag_of(ID_SPORT_MASK), kv::seen_bit(ID_SPORT_MASK)},
	{"dport", flag_of(ID_DPORT_MASK), kv::seen_bit(ID_DPORT_MASK)},
	{"proto", flag_of(ID_PROTO_MASK), kv::seen_bit(ID_PROTO_MASK)},
	{"spi", flag_of(ID_SPI_MASK), kv::seen_bit(ID_SPI_MASK)},
};

// The prefix mask of a whole address of the family: what the prefix option
// stores for 32 or 128, so that a tuple's "src" saves as a prefix that reads
// back to the same bytes.
kv_inet_addr full_mask(uint16_t family)
{
	kv_inet_addr mask{};
	std::memset(&mask, 0xff, family == KV_FAMILY_IPV6 ? sizeof mask : sizeof mask.ip);
	return mask;
}

void apply_tuple_name(hmark_payload *p, const tuple_name &t, uint16_t family)
{
	switch (t.flag) {
	case flag_of(ID_SRC_PREFIX):
		p->src_mask = full_mask(family);
		break;
	case flag_of(ID_DST_PREFIX):
		p->dst_mask = full_mask(family);
		break;
	case flag_of(ID_SPORT_MASK):
		p->port_mask.ports.src = 0xffff;
		break;
	case flag_of(ID_DPORT_MASK):
		p->port_mask.ports.dst = 0xffff;
		break;
	case flag_of(ID_PROTO_MASK):
		p->proto_mask = 0xffff;
		break;
	case flag_of(ID_SPI_MASK):
		p->port_mask.spi = 0xffffffff;
		break;
	}
	p->hmark_flags |= t.flag;
}

// Comma list of names or leading parts of them, case ignored.  Returns the
// seen bits of the options the elements stand for.
uint32_t parse_tuple(const char *list, hmark_payload *p, uint16_t family)
{
	uint32_t seen = 0;
	const char *element = list;
	for (;;) {
		const char *comma = std::strchr(element, ',');
		size_t len = comma ? static_cast<size_t>(comma - element) : std::strlen(element);
		if (len == 0 && comma == nullptr)
			KV_PARAM_FAIL("\"--hmark-tuple\" requires a list of types with no spaces, e.g. "
				      "src,dst,sport,dport,proto");
		const tuple_name *found = nullptr;
		if (len != 0) {
			for (const tuple_name &t : tuple_names) {
				// An element longer than the name meets its terminating zero.
				if (strncasecmp(t.name, element, len) == 0) {
					found = &t;
					break;
				}
			}
		}
		if (found == nullptr)
			KV_PARAM_FAIL("Bad type \"%s\"", element);
		apply_tuple_name(p, *found, family);
		seen |= found->seen;
		if (comma == nullptr)
			return seen;
		element = comma + 1;
	}
}

// ---- Parse and final check --------------------------------------------------------

void hmark_parse(kv_option_call *call, uint16_t family)
{
	korvan_option_parse(call);
	auto *p = static_cast<hmark_payload *>(call->payload);
	const uint32_t id = call->entry->id;

	// The host stored the port and SPI values in host order; the kernel
	// reads them in network order.
	switch (id) {
	case ID_SPI:
		p->port_set.spi = htonl(call->value.u32);
		break;
	case ID_SPI_MASK:
		p->port_mask.spi = htonl(call->value.u32);
		break;
	case ID_SPORT:
		p->port_set.ports.src = htons(call->value.u16);
		break;
	case ID_DPORT:
		p->port_set.ports.dst = htons(call->value.u16);
		break;
	case ID_SPORT_MASK:
		p->port_mask.ports.src = htons(call->value.u16);
		break;
	case ID_DPORT_MASK:
		p->port_mask.ports.dst = htons(call->value.u16);
		break;
	case ID_TUPLE:
		call->seen |= parse_tuple(call->arg, p, family);
		break;
	}
	if (id != ID_TUPLE)
		p->hmark_flags |= flag_of(id);
	call->seen |= kv::seen_bit(id);
}

template <uint16_t Family> void hmark_parse_family(kv_option_call *call) { hmark_parse(call, Family); }

void hmark_check(kv_final_check_call *call)
{
	const uint32_t seen = call->seen;
	if (!kv::was_seen(seen, ID_MOD))
		KV_PARAM_FAIL("--hmark-mod is mandatory");
	if (!kv::was_seen(seen, ID_RND))
		KV_PARAM_FAIL("--hmark-rnd is mandatory");
	if (kv::was_seen(seen, ID_SPI_MASK) && (seen & kv::seen_bits(ID_SPORT_MASK, ID_DPORT_MASK)))
		KV_PARAM_FAIL("you cannot use --hmark-spi-mask and --hmark-?port-mask,at the same time");
	// The SPI value and the port values share storage as the masks do: the
	// later one would silently overwrite the earlier.
	if (kv::was_seen(seen, ID_SPI) && (seen & kv::seen_bits(ID_SPORT, ID_DPORT)))
		KV_PARAM_FAIL("you cannot use --hmark-spi and --hmark-?port,at the same time");
	if (!(seen & SEEN_FIELDS))
		KV_PARAM_FAIL("you have to specify --hmark-tuple at least");
}

// ---- Listing ----------------------------------------------------------------------

// The fields after the prefixes, in the order print and save write them.
// print writes "<name> 0x%x " (host order); save writes its own format.
// The modulus and offset print elsewhere (print_name null).
struct hmark_field {
	uint32_t flag;
	const char *print_name;
	const char *save_format;
	uint32_t (*value)(const hmark_payload *);
};

const hmark_field hmark_fields[] = {
	{flag_of(ID_SPORT_MASK), "sport-mask", " --hmark-sport-mask 0x%04x",
	 [](const hmark_payload *p) -> uint32_t { return ntohs(p->port_mask.ports.src); }},
	{flag_of(ID_DPORT_MASK), "dport-mask", " --hmark-dport-mask 0x%04x",
	 [](const hmark_payload *p) -> uint32_t { return ntohs(p->port_mask.ports.dst); }},
	{flag_of(ID_SPI_MASK), "spi-mask", " --hmark-spi-mask 0x%08x",
	 [](const hmark_payload *p) -> uint32_t { return ntohl(p->port_mask.spi); }},
	{flag_of(ID_SPORT), "sport", " --hmark-sport 0x%04x",
	 [](const hmark_payload *p) -> uint32_t { return ntohs(p->port_set.ports.src); }},
	{flag_of(ID_DPORT), "dport", " --hmark-dport 0x%04x",
	 [](const hmark_payload *p) -> uint32_t { return ntohs(p->port_set.ports.dst); }},
	{flag_of(ID_SPI), "spi", " --hmark-spi 0x%08x",
	 [](const hmark_payload *p) -> uint32_t { return ntohl(p->port_set.spi); }},
	{flag_of(ID_PROTO_MASK), "proto-mask", " --hmark-proto-mask 0x%02x",
	 [](const hmark_payload *p) -> uint32_t { return p->proto_mask; }},
	{flag_of(ID_RND), "rnd", " --hmark-rnd 0x%08x", [](const hmark_payload *p) { return p->hash_random; }},
	{flag_of(ID_MOD), nullptr, " --hmark-mod %u", [](const hmark_payload *p) { return p->hash_modulus; }},
	{flag_of(ID_OFFSET), nullptr, " --hmark-offset %u", [](const hmark_payload *p) { return p->mark_offset; }},
};

int prefix_length(const kv_inet_addr &mask, uint16_t family)
{
	return family == KV_FAMILY_IPV6 ? korvan_ip6mask_to_cidr(&mask.in6) : korvan_ipmask_to_cidr(&mask.in);
}

// IPv4 prints the prefix length; IPv6 the mask text without its "/".
void print_prefix(const char *label, const kv_inet_addr &mask, uint16_t family)
{
	if (family == KV_FAMILY_IPV6)
		std::printf("%s %s ", label, korvan_ip6mask_to_numeric(&mask.in6) + 1);
	else
		std::printf("%s %u ", label, static_cast<unsigned int>(prefix_length(mask, family)));
}

template <uint16_t Family> void hmark_print(const void *, const kv_blob *blob, int)
{
	const hmark_payload *p = kv::payload<hmark_payload>(blob);
	const uint32_t flags = p->hmark_flags;
	std::printf(" HMARK ");
	if (flags & flag_of(ID_MOD))
		std::printf("mod %u ", p->hash_modulus);
	if (flags & flag_of(ID_OFFSET))
		std::printf("+ 0x%x ", p->mark_offset);
	if (flags & HMARK_CT)
		std::printf("ct, ");
	if (flags & flag_of(ID_SRC_PREFIX))
		print_prefix("src-prefix", p->src_mask, Family);
	if (flags & flag_of(ID_DST_PREFIX))
		print_prefix("dst-prefix", p->dst_mask, Family);
	for (const hmark_field &f : hmark_fields)
		if ((flags & f.flag) && f.print_name)
			std::printf("%s 0x%x ", f.print_name, f.value(p));
}

// Tuple elements save as the options they stand for; only "ct" has no
// option of its own.
template <uint16_t Family> void hmark_save(const void *, const kv_blob *blob)
{
	const hmark_payload *p = kv::payload<hmark_payload>(blob);
	const uint32_t flags = p->hmark_flags;
	if (flags & flag_of(ID_SRC_PREFIX))
		std::printf(" --hmark-src-prefix %d", prefix_length(p->src_mask, Family));
	if (flags & flag_of(ID_DST_PREFIX))
		std::printf(" --hmark-dst-prefix %d", prefix_length(p->dst_mask, Family));
	for (const hmark_field &f : hmark_fields)
		if (flags & f.flag)
			std::printf(f.save_format, f.value(p));
	if (flags & HMARK_CT)
		std::printf(" --hmark-tuple ct");
}

template <uint16_t Family> constexpr kv_target hmark_record()
{
	return KV_TARGET(.name = "HMARK", .revision = 0, .family = Family, KV_PAYLOAD(hmark_payload),
			 .help = hmark_help, .print = hmark_print<Family>, .save = hmark_save<Family>,
			 .parse = hmark_parse_family<Family>, .final_check = hmark_check, .options = hmark_options);
}

kv_target hmark_targets[] = {hmark_record<KV_FAMILY_IPV4>(), hmark_record<KV_FAMILY_IPV6>()};

} // namespace

KV_PLUGIN_INIT(libkv_HMARK_init) { kv::register_records(hmark_targets); }
