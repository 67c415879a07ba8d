// ipvs match: whether a packet belongs to a connection of the kernel's IP
// virtual server, and that connection's virtual protocol, address, port,
// direction, forwarding method and controlling port.
//
// bitmask holds one bit per option (1 << option id) and invert the negated
// ones, except bit 0x10: there invert says the direction is REPLY.  Every
// test implies the plain "--ipvs" test, which is printed alone only.
#include "address_text.hpp"

namespace {

// ---- Payload --------------------------------------------------------------------------

struct ipvs_payload {
	kv_inet_addr vaddr; // network byte order
	kv_inet_addr vmask;
	uint16_t vport; // network byte order, stored by the host
	uint8_t vproto; // stored by the host
	uint8_t fwd_method;
	uint16_t vportctl; // network byte order, stored by the host
	uint8_t invert;
	uint8_t bitmask;
};
// These asserts pin the payload's size and field offsets, so any edit that shifts its byte layout
// fails to compile.
static_assert(sizeof(ipvs_payload) == 40);
static_assert(offsetof(ipvs_payload, vport) == 32);
static_assert(offsetof(ipvs_payload, vportctl) == 36);
static_assert(offsetof(ipvs_payload, bitmask) == 39);

enum : uint32_t {
	ID_IPVS = 0,
	ID_VPROTO = 1,
	ID_VADDR = 2,
	ID_VPORT = 3,
	ID_VDIR = 4,
	ID_VMETHOD = 5,
	ID_VPORTCTL = 6,
};

// The test bits are the options' seen bits.
constexpr uint8_t test_bit(uint32_t id) { return static_cast<uint8_t>(kv::seen_bit(id)); }
// Since --vdir takes no negation, its bit in invert is free to carry the direction instead.
constexpr uint8_t DIR_REPLY = test_bit(ID_VDIR); // in invert

// vproto, vport and vportctl are written into the payload by the option parser through OPTF_STORE,
// the ports in network order; vaddr, vdir and vmethod are stored by ipvs_parse.
const kv_option_entry ipvs_options[] = {
	{.name = "ipvs", .type = OPT_NONE, .id = ID_IPVS, .flags = OPTF_INVERT},
	{.name = "vproto",
	 .type = OPT_PROTOCOL,
	 .id = ID_VPROTO,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(ipvs_payload, vproto)},
	{.name = "vaddr", .type = OPT_HOST_MASK, .id = ID_VADDR, .flags = OPTF_INVERT},
	{.name = "vport",
	 .type = OPT_PORT,
	 .id = ID_VPORT,
	 .flags = OPTF_INVERT | OPTF_STORE | OPTF_NETWORK_ORDER,
	 KV_STORE_AT(ipvs_payload, vport)},
	{.name = "vdir", .type = OPT_STRING, .id = ID_VDIR},
	{.name = "vmethod", .type = OPT_STRING, .id = ID_VMETHOD, .flags = OPTF_INVERT},
	{.name = "vportctl",
	 .type = OPT_PORT,
	 .id = ID_VPORTCTL,
	 .flags = OPTF_INVERT | OPTF_STORE | OPTF_NETWORK_ORDER,
	 KV_STORE_AT(ipvs_payload, vportctl)},
	{},
};

// Forwarding methods; the kernel's numbers.
struct method_name {
	const char *name;
	uint8_t value;
};
// Searched by name in ipvs_parse and by value in method_text; a stored value not listed here
// prints as UNKNOWN.
const method_name methods[] = {{"GATE", 3}, {"IPIP", 2}, {"MASQ", 0}};

void ipvs_help()
{
	std::puts("IPVS match options:\n"
		  "[!] --ipvs                      packet belongs to an IPVS connection\n"
		  "\n"
		  "Any of the following options implies --ipvs (even negated)\n"
		  "[!] --vproto protocol           VIP protocol to match; by number or name,\n"
		  "                                e.g. \"tcp\"\n"
		  "[!] --vaddr address[/mask]      VIP address to match\n"
		  "[!] --vport port                VIP port to match; by number or name,\n"
		  "                                e.g. \"http\"\n"
		  "    --vdir {ORIGINAL|REPLY}     flow direction of packet\n"
		  "[!] --vmethod {GATE|IPIP|MASQ}  IPVS forwarding method used\n"
		  "[!] --vportctl port             VIP port of the controlling connection to\n"
		  "                                match, e.g. 21 for FTP");
}

// ---- Parse and final check -----------------------------------------------------------------

void ipvs_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<ipvs_payload *>(call->payload);
	const uint32_t id = call->entry->id;
	switch (id) {
	case ID_VDIR:
		// ORIGINAL is the cleared direction bit and REPLY the set one; both words are compared
		// without regard to case.
		if (strcasecmp(call->arg, "ORIGINAL") == 0)
			p->invert &= static_cast<uint8_t>(~DIR_REPLY);
		else if (strcasecmp(call->arg, "REPLY") == 0)
			p->invert |= DIR_REPLY;
		else
			kv::bad_value(call);
		break;
	case ID_VMETHOD: {
		// Names are compared without case, so "masq" stores the value 0.
		const method_name *found = nullptr;
		for (const method_name &m : methods)
			if (strcasecmp(call->arg, m.name) == 0)
				found = &m;
		if (found == nullptr)
			kv::bad_value(call);
		p->fwd_method = found->value;
		break;
	}
	case ID_VADDR:
		p->vaddr = call->value.host.addr;
		p->vmask = call->value.host.mask;
		break;
	}
	// Every option records its own test bit, --vdir included, and a negated option also sets the
	// same bit in invert.
	p->bitmask |= test_bit(id);
	if (call->invert)
		p->invert |= test_bit(id);
}

void ipvs_check(kv_final_check_call *call)
{
	auto *p = static_cast<ipvs_payload *>(call->payload);
	if (p->bitmask == 0)
		KV_PARAM_FAIL("IPVS: At least one option is required");
	// Any other test also sets the plain --ipvs bit, so the match always requires an IPVS
	// connection, and a negated --ipvs alongside it could never match. For example, --vport 80
	// alone leaves bitmask 0x09.
	if (p->bitmask & ~test_bit(ID_IPVS)) {
		if (p->invert & test_bit(ID_IPVS))
			KV_PARAM_FAIL("! --ipvs cannot be together with other options");
		p->bitmask |= test_bit(ID_IPVS);
	}
}

// ---- Output -------------------------------------------------------------------------------------

const char *method_text(uint8_t value)
{
	for (const method_name &m : methods)
		if (m.value == value)
			return m.name;
	return "UNKNOWN";
}

// Print (prefix "", names unless numeric) and save (prefix "--", numbers).
void show(const ipvs_payload *p, const char *prefix, int numeric, uint16_t family)
{
	auto bang = [p](uint32_t id) { return kv::save_bang(p->invert & test_bit(id)); };
	// The plain ipvs test is written only when it is the only bit; otherwise ipvs_check added it,
	// and the other tests imply it.
	if (p->bitmask == test_bit(ID_IPVS))
		std::printf("%s %sipvs", bang(ID_IPVS), prefix);
	if (p->bitmask & test_bit(ID_VPROTO))
		std::printf("%s %svproto %u", bang(ID_VPROTO), prefix, p->vproto);
	if (p->bitmask & test_bit(ID_VADDR)) {
		std::printf("%s %svaddr", bang(ID_VADDR), prefix);
		// With names allowed, an all-zero address reads "anywhere"; save passes numeric 1, so it
		// always writes the address and mask.
		if (!numeric && is_zero_address(p->vaddr))
			std::printf(" anywhere");
		else
			std::printf(" %s", address_and_mask(p->vaddr, p->vmask, family, numeric).c_str());
	}
	if (p->bitmask & test_bit(ID_VPORT))
		std::printf("%s %svport %u", bang(ID_VPORT), prefix, ntohs(p->vport));
	if (p->bitmask & test_bit(ID_VDIR)) // the direction is never negated
		std::printf(" %svdir %s", prefix, p->invert & DIR_REPLY ? "REPLY" : "ORIGINAL");
	if (p->bitmask & test_bit(ID_VMETHOD))
		std::printf("%s %svmethod %s", bang(ID_VMETHOD), prefix, method_text(p->fwd_method));
	if (p->bitmask & test_bit(ID_VPORTCTL))
		std::printf("%s %svportctl %u", bang(ID_VPORTCTL), prefix, ntohs(p->vportctl));
}

// Family only chooses how address_and_mask formats vaddr; both records share one payload layout.
template <uint16_t Family> void ipvs_print(const void *, const kv_blob *blob, int numeric)
{
	show(kv::payload<ipvs_payload>(blob), "", numeric, Family);
}

template <uint16_t Family> void ipvs_save(const void *, const kv_blob *blob)
{
	// Save always passes numeric 1, so protocols, addresses and ports are written as numbers.
	show(kv::payload<ipvs_payload>(blob), "--", 1, Family);
}

// ---- Records ---------------------------------------------------------------------------------------

kv_match ipvs_matches[] = {
	KV_MATCH(.name = "ipvs", .family = KV_FAMILY_IPV4, KV_PAYLOAD(ipvs_payload), .help = ipvs_help,
		 .print = ipvs_print<KV_FAMILY_IPV4>, .save = ipvs_save<KV_FAMILY_IPV4>, .parse = ipvs_parse,
		 .final_check = ipvs_check, .options = ipvs_options),
	KV_MATCH(.name = "ipvs", .family = KV_FAMILY_IPV6, KV_PAYLOAD(ipvs_payload), .help = ipvs_help,
		 .print = ipvs_print<KV_FAMILY_IPV6>, .save = ipvs_save<KV_FAMILY_IPV6>, .parse = ipvs_parse,
		 .final_check = ipvs_check, .options = ipvs_options),
};

} // namespace

KV_PLUGIN_INIT(libkv_ipvs_init) { kv::register_records(ipvs_matches); }
