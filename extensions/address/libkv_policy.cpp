// policy match: the IPsec policy applied to a packet on decapsulation
// ("--dir in") or to be applied on encapsulation ("--dir out"): "none", or
// "ipsec" with up to four policy elements, matched element by element or,
// with --strict, as the whole policy in order.
//
// Element options fill the element indexed by the payload's len, which
// --next advances; the final check turns len into the element count.
#include "address_text.hpp"

#include <netdb.h>

namespace {

// ---- Payload -----------------------------------------------------------------------

constexpr uint16_t POLICY_MAX_ELEMENTS = 4;

// Tests of one element (its match and invert bits).
enum : uint8_t {
	// Each element uses these bits twice: in match for the tests given and in invert for the ones
	// negated.
	TEST_TUNNEL_SRC = 0x01,
	TEST_TUNNEL_DST = 0x02,
	TEST_PROTO = 0x04,
	TEST_MODE = 0x08,
	TEST_SPI = 0x10,
	TEST_REQID = 0x20,
	// The six single tests together; an element with none of them tests nothing.
	TEST_ALL = 0x3f,
};

enum : uint8_t { MODE_TRANSPORT = 0, MODE_TUNNEL = 1 };

// Addresses and masks in network byte order, IPv4 in the first 4 bytes.
struct policy_element {
	kv_inet_addr saddr;
	kv_inet_addr smask;
	kv_inet_addr daddr;
	kv_inet_addr dmask;
	uint32_t spi;
	uint32_t reqid;
	uint8_t proto;
	uint8_t mode;
	uint8_t match;
	uint8_t invert;
};
static_assert(sizeof(policy_element) == 76);
static_assert(offsetof(policy_element, spi) == 64);
static_assert(offsetof(policy_element, invert) == 75);

enum : uint16_t {
	POLICY_DIR_IN = 0x1,
	POLICY_DIR_OUT = 0x2,
	POLICY_NONE = 0x4,
	POLICY_STRICT = 0x8,
};

struct policy_payload {
	policy_element elements[POLICY_MAX_ELEMENTS];
	uint16_t flags;
	uint16_t len; // element count; while parsing, the element being filled
	uint8_t padding[4];
};
// These asserts pin the payload's size and offsets, so an edit that moves flags or len fails to
// compile.
static_assert(sizeof(policy_payload) == 312);
static_assert(offsetof(policy_payload, flags) == 304);
static_assert(offsetof(policy_payload, len) == 306);

// ---- Options and help ----------------------------------------------------------------

enum : uint32_t {
	ID_DIR = 0,
	ID_POL = 1,
	ID_STRICT = 2,
	ID_REQID = 3,
	ID_SPI = 4,
	ID_PROTO = 5,
	ID_MODE = 6,
	ID_TUNNEL_SRC = 7,
	ID_TUNNEL_DST = 8,
	ID_NEXT = 9,
};

// Element options may repeat across the command line because each --next starts a fresh element;
// policy_parse still rejects a repeat within one element.
constexpr uint32_t ELEMENT_FLAGS = OPTF_INVERT | OPTF_MULTI;

// --next requires --strict, so a policy with several elements exists only in strict mode.
const kv_option_entry policy_options[] = {
	{.name = "dir", .type = OPT_STRING, .id = ID_DIR},
	{.name = "pol", .type = OPT_STRING, .id = ID_POL},
	{.name = "strict", .type = OPT_NONE, .id = ID_STRICT},
	{.name = "reqid", .type = OPT_UINT32, .id = ID_REQID, .flags = ELEMENT_FLAGS},
	{.name = "spi", .type = OPT_UINT32, .id = ID_SPI, .flags = ELEMENT_FLAGS},
	{.name = "tunnel-src", .type = OPT_HOST_MASK, .id = ID_TUNNEL_SRC, .flags = ELEMENT_FLAGS},
	{.name = "tunnel-dst", .type = OPT_HOST_MASK, .id = ID_TUNNEL_DST, .flags = ELEMENT_FLAGS},
	{.name = "proto", .type = OPT_PROTOCOL, .id = ID_PROTO, .flags = ELEMENT_FLAGS},
	{.name = "mode", .type = OPT_STRING, .id = ID_MODE, .flags = ELEMENT_FLAGS},
	{.name = "next", .type = OPT_NONE, .id = ID_NEXT, .requires_ = kv::seen_bit(ID_STRICT), .flags = OPTF_MULTI},
	{},
};

void policy_help()
{
	std::puts("policy match options:\n"
		  "  --dir in|out\t\t\tmatch policy applied during decapsulation/\n"
		  "\t\t\t\tpolicy to be applied during encapsulation\n"
		  "  --pol none|ipsec\t\tmatch policy\n"
		  "  --strict \t\t\tmatch entire policy instead of single element\n"
		  "\t\t\t\tat any position\n"
		  "These options may be used repeatedly, to describe policy elements:\n"
		  "[!] --reqid reqid\t\tmatch reqid\n"
		  "[!] --spi spi\t\t\tmatch SPI\n"
		  "[!] --proto proto\t\tmatch protocol (ah/esp/ipcomp)\n"
		  "[!] --mode mode \t\tmatch mode (transport/tunnel)\n"
		  "[!] --tunnel-src addr/mask\tmatch tunnel source\n"
		  "[!] --tunnel-dst addr/mask\tmatch tunnel destination\n"
		  "  --next \t\t\tbegin next element in policy");
}

// ---- Parse --------------------------------------------------------------------------------

// The test an element option sets; 0 for the options of the whole policy.
uint8_t test_of(uint32_t id)
{
	switch (id) {
	case ID_REQID:
		return TEST_REQID;
	case ID_SPI:
		return TEST_SPI;
	case ID_PROTO:
		return TEST_PROTO;
	case ID_MODE:
		return TEST_MODE;
	case ID_TUNNEL_SRC:
		return TEST_TUNNEL_SRC;
	case ID_TUNNEL_DST:
		return TEST_TUNNEL_DST;
	default:
		return 0;
	}
}

bool is_ipsec_protocol(uint8_t proto) { return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP; }

void policy_parse(kv_option_call *call)
{
	auto *p = static_cast<policy_payload *>(call->payload);
	// The element is chosen before the option is handled, so --next moves only later options to
	// the next element. Index len stays below 4 because of the depth check under ID_NEXT.
	policy_element &e = p->elements[p->len]; // --next keeps len below the element count
	korvan_option_parse(call);
	const uint32_t id = call->entry->id;

	if (uint8_t test = test_of(id)) {
		// A second --spi or similar option within one element fails; after --next, the new element
		// starts with match 0.
		if (e.match & test)
			KV_PARAM_FAIL("policy match: double --%s option", call->entry->name);
		e.match |= test;
		if (call->invert)
			e.invert |= test;
		else
			e.invert &= static_cast<uint8_t>(~test);
	}

	switch (id) {
	case ID_DIR:
		if (std::strcmp(call->arg, "in") == 0)
			p->flags |= POLICY_DIR_IN;
		else if (std::strcmp(call->arg, "out") == 0)
			p->flags |= POLICY_DIR_OUT;
		else
			KV_PARAM_FAIL("policy_match: invalid dir \"%s\"", call->arg);
		break;
	case ID_POL:
		// "ipsec" sets no flag: the absence of POLICY_NONE is what show_header prints as ipsec.
		if (std::strcmp(call->arg, "none") == 0)
			p->flags |= POLICY_NONE;
		else if (std::strcmp(call->arg, "ipsec") != 0)
			KV_PARAM_FAIL("policy match: invalid policy \"%s\"", call->arg);
		break;
	case ID_STRICT:
		p->flags |= POLICY_STRICT;
		break;
	case ID_REQID:
		e.reqid = call->value.u32;
		break;
	case ID_SPI:
		e.spi = call->value.u32;
		break;
	case ID_PROTO:
		// The protocol number comes from the OPT_PROTOCOL value; only ESP, AH and IPComp are
		// accepted.
		if (!is_ipsec_protocol(call->value.u8))
			KV_PARAM_FAIL("policy match: protocol must be ah/esp/ipcomp");
		e.proto = call->value.u8;
		break;
	case ID_MODE:
		if (std::strcmp(call->arg, "transport") == 0)
			e.mode = MODE_TRANSPORT;
		else if (std::strcmp(call->arg, "tunnel") == 0)
			e.mode = MODE_TUNNEL;
		else
			KV_PARAM_FAIL("policy match: invalid mode \"%s\"", call->arg);
		break;
	case ID_TUNNEL_SRC:
		e.saddr = call->value.host.addr;
		e.smask = call->value.host.mask;
		break;
	case ID_TUNNEL_DST:
		e.daddr = call->value.host.addr;
		e.dmask = call->value.host.mask;
		break;
	case ID_NEXT:
		// While parsing, len is at most 3, the last index. Three --next options give elements 0 to
		// 3, and a fourth fails.
		if (p->len == POLICY_MAX_ELEMENTS - 1)
			KV_PARAM_FAIL("policy match: maximum policy depth reached");
		++p->len;
		break;
	}
}

// Tunnel endpoints only exist in tunnel mode: the element must test for
// "tunnel", or for anything but "transport".
bool tunnel_mode_tested(const policy_element &e)
{
	if (!(e.match & TEST_MODE))
		return false;
	const bool negated = e.invert & TEST_MODE;
	// "--mode tunnel" and "! --mode transport" pass; "! --mode tunnel", "--mode transport" and no
	// mode test fail.
	return (e.mode == MODE_TUNNEL && !negated) || (e.mode == MODE_TRANSPORT && negated);
}

void policy_check(kv_final_check_call *call)
{
	auto *p = static_cast<policy_payload *>(call->payload);
	if (!(p->flags & (POLICY_DIR_IN | POLICY_DIR_OUT)))
		KV_PARAM_FAIL("policy match: neither --dir in nor --dir out specified");

	// With "none" no element is counted: len stays 0, so print and save show no elements.
	if (p->flags & POLICY_NONE) {
		if (p->flags & POLICY_STRICT)
			KV_PARAM_FAIL("policy match: policy none but --strict given");
		// Element tests under "none" would be sent without an element to
		// hold them: the kernel ignores them and no listing shows them.
		if (p->len != 0 || p->elements[0].match != 0)
			KV_PARAM_FAIL("policy match: policy none but policy given");
		return;
	}

	// len turns from the index being filled into a count. With no --next, len goes from 0 to 1, so
	// one element is kept even when it tests nothing.
	++p->len;
	for (unsigned int i = 0; i < p->len; ++i) {
		const policy_element &e = p->elements[i];
		// Only --strict requires every element to test something; without it, element 0 may be
		// empty.
		if ((p->flags & POLICY_STRICT) && !(e.match & TEST_ALL))
			KV_PARAM_FAIL("policy match: empty policy element %u. --strict is in effect, but at least one "
				      "of reqid, spi, tunnel-src, tunnel-dst, proto or mode is required.",
				      i);
		if ((e.match & (TEST_TUNNEL_SRC | TEST_TUNNEL_DST)) && !tunnel_mode_tested(e))
			KV_PARAM_FAIL("policy match: --tunnel-src/--tunnel-dst is only valid in tunnel mode");
	}
}

// ---- Output ---------------------------------------------------------------------------------

// Elements a stored payload holds; a len beyond the array is cut to it.
unsigned int element_count(const policy_payload *p)
{
	// This bounds the output loops for a payload whose len exceeds the array, for example one not
	// produced by policy_check.
	return p->len < POLICY_MAX_ELEMENTS ? p->len : POLICY_MAX_ELEMENTS;
}

const char *mode_name(uint8_t mode)
{
	switch (mode) {
	case MODE_TRANSPORT:
		return "transport";
	case MODE_TUNNEL:
		return "tunnel";
	default:
		return "???";
	}
}

void show_protocol(uint8_t proto, int numeric)
{
	if (!numeric) {
		// When no protocol name is found, the number is printed instead.
		if (const char *name = kv::protocol_name(proto)) {
			std::printf("%s", name);
			return;
		}
	}
	std::printf("%u", proto);
}

// One element's tests, each after " !" when negated; prefix "" or "--".
void show_element(const policy_element &e, const char *prefix, int numeric, uint16_t family)
{
	auto bang = [&e](uint8_t test) { return kv::save_bang(e.invert & test); };
	if (e.match & TEST_REQID)
		std::printf("%s %sreqid %u", bang(TEST_REQID), prefix, e.reqid);
	if (e.match & TEST_SPI)
		std::printf("%s %sspi 0x%x", bang(TEST_SPI), prefix, e.spi);
	if (e.match & TEST_PROTO) {
		std::printf("%s %sproto ", bang(TEST_PROTO), prefix);
		show_protocol(e.proto, numeric);
	}
	if (e.match & TEST_MODE)
		std::printf("%s %smode %s", bang(TEST_MODE), prefix, mode_name(e.mode));
	if (e.match & TEST_TUNNEL_DST)
		std::printf("%s %stunnel-dst %s", bang(TEST_TUNNEL_DST), prefix,
			    address_and_mask(e.daddr, e.dmask, family, 1).c_str());
	if (e.match & TEST_TUNNEL_SRC)
		std::printf("%s %stunnel-src %s", bang(TEST_TUNNEL_SRC), prefix,
			    address_and_mask(e.saddr, e.smask, family, 1).c_str());
}

void show_header(const policy_payload *p, const char *prefix)
{
	// "out" is printed whenever DIR_IN is not set.
	std::printf(" %sdir %s", prefix, p->flags & POLICY_DIR_IN ? "in" : "out");
	std::printf(" %spol %s", prefix, p->flags & POLICY_NONE ? "none" : "ipsec");
	if (p->flags & POLICY_STRICT)
		std::printf(" %sstrict", prefix);
}

template <uint16_t Family> void policy_print(const void *, const kv_blob *blob, int numeric)
{
	const auto *p = kv::payload<policy_payload>(blob);
	std::printf(" policy match");
	show_header(p, "");
	for (unsigned int i = 0; i < element_count(p); ++i) {
		// Indices are shown unless there is exactly one element. For example, len 2 prints " [0]"
		// and " [1]" before their tests.
		if (p->len != 1)
			std::printf(" [%u]", i);
		show_element(p->elements[i], "", numeric, Family);
	}
}

template <uint16_t Family> void policy_save(const void *, const kv_blob *blob)
{
	const auto *p = kv::payload<policy_payload>(blob);
	show_header(p, "--");
	for (unsigned int i = 0; i < element_count(p); ++i) {
		// A --next between elements rebuilds the same len when the saved line is parsed again.
		if (i > 0)
			std::printf(" --next");
		// Save passes numeric 0, so known protocols are written by name.
		show_element(p->elements[i], "--", 0, Family);
	}
}

// Only "is there a policy at all" on the way in has a successor form.
int policy_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const auto *p = kv::payload<policy_payload>(params->blob);
	static const policy_element empty{};
	// A translation exists only for --dir in, len at most 1, and an element 0 that is entirely
	// zero bytes. For example, "--dir in --pol ipsec" becomes "meta secpath exists", and any
	// element test or --dir out gives none.
	if ((p->flags & ~(POLICY_DIR_IN | POLICY_NONE | POLICY_STRICT)) != 0 || p->len > 1 ||
	    std::memcmp(&p->elements[0], &empty, sizeof empty) != 0)
		return 0;
	kv_xlate_add(xl, "meta secpath %s", p->flags & POLICY_NONE ? "missing" : "exists");
	return 1;
}

// ---- Records ----------------------------------------------------------------------------------

kv_match policy_matches[] = {
	KV_MATCH(.name = "policy", .family = KV_FAMILY_IPV4, KV_PAYLOAD(policy_payload), .help = policy_help,
		 .print = policy_print<KV_FAMILY_IPV4>, .save = policy_save<KV_FAMILY_IPV4>, .parse = policy_parse,
		 .final_check = policy_check, .options = policy_options, .translate = policy_xlate),
	KV_MATCH(.name = "policy", .family = KV_FAMILY_IPV6, KV_PAYLOAD(policy_payload), .help = policy_help,
		 .print = policy_print<KV_FAMILY_IPV6>, .save = policy_save<KV_FAMILY_IPV6>, .parse = policy_parse,
		 .final_check = policy_check, .options = policy_options, .translate = policy_xlate),
};

} // namespace

// Both records, one per family, are registered under the name "policy".
KV_PLUGIN_INIT(libkv_policy_init) { kv::register_records(policy_matches); }
