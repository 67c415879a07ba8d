// iprange match: the source and/or destination address lies in an inclusive
// range of addresses.
//
// Revision 0 (IPv4 only) keeps 4-byte addresses; revision 1 keeps 16-byte
// slots for both families, an IPv4 address in the first 4 bytes of its slot.
// One option table serves all three records; the callbacks are instantiated
// per family and read the revision from the record they belong to.
#include "kv_plugin.hpp"

#include <cerrno>
#include <cstdlib>

namespace {

// ---- Payloads ----------------------------------------------------------------

enum : uint8_t {
	RANGE_SRC = 0x01,
	RANGE_DST = 0x02,
	RANGE_SRC_INV = 0x10,
	RANGE_DST_INV = 0x20,
};

// Addresses in network byte order.
struct iprange_payload_v0 {
	uint8_t src_min[4];
	uint8_t src_max[4];
	uint8_t dst_min[4];
	uint8_t dst_max[4];
	uint8_t flags;
	uint8_t padding[7];
};
static_assert(sizeof(iprange_payload_v0) == 24);
static_assert(offsetof(iprange_payload_v0, flags) == 16);

struct iprange_payload_v1 {
	kv_inet_addr src_min;
	kv_inet_addr src_max;
	kv_inet_addr dst_min;
	kv_inet_addr dst_max;
	uint8_t flags;
	uint8_t padding[7];
};
static_assert(sizeof(iprange_payload_v1) == 72);
static_assert(offsetof(iprange_payload_v1, dst_max) == 48);
static_assert(offsetof(iprange_payload_v1, flags) == 64);

// ---- Options -------------------------------------------------------------------

enum : uint32_t { ID_SRC_RANGE = 0, ID_DST_RANGE = 1 };

const kv_option_entry iprange_options[] = {
	{.name = "src-range", .type = OPT_STRING, .id = ID_SRC_RANGE, .flags = OPTF_INVERT},
	{.name = "dst-range", .type = OPT_STRING, .id = ID_DST_RANGE, .flags = OPTF_INVERT},
	{},
};

// What each option sets in the flags word.
struct direction_flags {
	uint8_t given;
	uint8_t inverted;
};
constexpr direction_flags direction_bits(uint32_t id)
{
	return id == ID_SRC_RANGE ? direction_flags{RANGE_SRC, RANGE_SRC_INV}
				  : direction_flags{RANGE_DST, RANGE_DST_INV};
}

void iprange_help()
{
	std::puts("iprange match options:\n"
		  "[!] --src-range ip[-ip]    Match source IP in the specified range\n"
		  "[!] --dst-range ip[-ip]    Match destination IP in the specified range");
}

// ---- Parse -----------------------------------------------------------------------

// One address of the family into a cleared 16-byte slot; false when the text
// is no numeric address.
bool convert_address(const char *text, uint16_t family, kv_inet_addr *slot)
{
	if (family == KV_FAMILY_IPV6) {
		const in6_addr *a = korvan_numeric_to_ip6addr(text);
		if (a == nullptr)
			return false;
		slot->in6 = *a;
	} else {
		const in_addr *a = korvan_numeric_to_ipaddr(text);
		if (a == nullptr)
			return false;
		slot->in = *a;
	}
	return true;
}

// "low-high" split at the first "-", or one address for both ends.  Warns
// about a range whose low end lies above its high end, which is still stored.
void parse_range(const kv_option_call *call, uint16_t family, kv_inet_addr *low, kv_inet_addr *high)
{
	char *copy = strdup(call->arg);
	if (copy == nullptr)
		kv_params->exit_err(KV_RESOURCE_PROBLEM, "strdup");
	const char *low_text = copy;
	const char *high_text = copy;
	if (char *dash = std::strchr(copy, '-')) {
		*dash = '\0';
		high_text = dash + 1;
	}

	std::memset(low, 0, sizeof *low);
	std::memset(high, 0, sizeof *high);
	for (auto [text, slot] : {std::pair{low_text, low}, std::pair{high_text, high}}) {
		if (!convert_address(text, family, slot)) {
			std::string bad = text; // the copy is released before reporting
			std::free(copy);
			kv::bad_value(call, bad.c_str());
		}
	}
	if (std::memcmp(low, high, sizeof *low) > 0)
		std::fprintf(stderr, "kv_iprange: range %s-%s is reversed and will never match\n", low_text, high_text);
	std::free(copy);
}

template <uint16_t Family> void iprange_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	const uint32_t id = call->entry->id;
	const direction_flags f = direction_bits(id);
	uint8_t *flags;
	if ((*call->blob)->revision == 0) {
		auto *p = static_cast<iprange_payload_v0 *>(call->payload);
		kv_inet_addr low, high;
		parse_range(call, KV_FAMILY_IPV4, &low, &high);
		std::memcpy(id == ID_SRC_RANGE ? p->src_min : p->dst_min, &low, 4);
		std::memcpy(id == ID_SRC_RANGE ? p->src_max : p->dst_max, &high, 4);
		flags = &p->flags;
	} else {
		auto *p = static_cast<iprange_payload_v1 *>(call->payload);
		if (id == ID_SRC_RANGE)
			parse_range(call, Family, &p->src_min, &p->src_max);
		else
			parse_range(call, Family, &p->dst_min, &p->dst_max);
		flags = &p->flags;
	}
	*flags |= f.given;
	if (call->invert)
		*flags |= f.inverted;
}

void iprange_check(kv_final_check_call *call)
{
	if (call->seen == 0)
		KV_PARAM_FAIL("iprange match: You must specify `--src-range' or `--dst-range'");
}

// ---- Output ----------------------------------------------------------------------

// The words of one direction in each form.
struct direction_words {
	uint32_t id;
	const char *print;    // then " !" and the range
	const char *save;     // after the negation
	const char *xlate_v0; // "%s" separator, "%s" negation
	const char *xlate_v4;
	const char *xlate_v6;
};
const direction_words directions[] = {
	{ID_SRC_RANGE, " source IP range", " --src-range", "%sip saddr%s", "%sip saddr%s", "%sip6 saddr%s"},
	{ID_DST_RANGE, " destination IP range", " --dst-range", "%sip daddr%s", "%sip daddr%s", "%sip6 daddr%s"},
};

// Revision 0: " a.b.c.d-e.f.g.h".
std::string dotted_range(const uint8_t *lo, const uint8_t *hi)
{
	char text[40];
	std::snprintf(text, sizeof text, " %u.%u.%u.%u-%u.%u.%u.%u", lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2],
		      hi[3]);
	return text;
}

// The range of one direction as " low-high", whatever the revision.
template <uint16_t Family> std::string range_text(const kv_blob *blob, uint32_t id)
{
	if (blob->revision == 0) {
		const auto *p = kv::payload<iprange_payload_v0>(blob);
		return id == ID_SRC_RANGE ? dotted_range(p->src_min, p->src_max) : dotted_range(p->dst_min, p->dst_max);
	}
	const auto *p = kv::payload<iprange_payload_v1>(blob);
	const kv_inet_addr &lo = id == ID_SRC_RANGE ? p->src_min : p->dst_min;
	const kv_inet_addr &hi = id == ID_SRC_RANGE ? p->src_max : p->dst_max;
	// Each conversion returns static text: copy the low end before the high one.
	std::string text = std::string(" ") + kv::address_text(lo, Family, 1);
	return text + "-" + kv::address_text(hi, Family, 1);
}

uint8_t range_flags(const kv_blob *blob)
{
	return blob->revision == 0 ? kv::payload<iprange_payload_v0>(blob)->flags
				   : kv::payload<iprange_payload_v1>(blob)->flags;
}

template <uint16_t Family> void iprange_print(const void *, const kv_blob *blob, int)
{
	const uint8_t flags = range_flags(blob);
	for (const direction_words &d : directions) {
		const direction_flags f = direction_bits(d.id);
		if (flags & f.given)
			std::printf("%s%s%s", d.print, kv::save_bang(flags & f.inverted),
				    range_text<Family>(blob, d.id).c_str());
	}
}

template <uint16_t Family> void iprange_save(const void *, const kv_blob *blob)
{
	const uint8_t flags = range_flags(blob);
	for (const direction_words &d : directions) {
		const direction_flags f = direction_bits(d.id);
		if (flags & f.given)
			std::printf("%s%s%s", kv::save_bang(flags & f.inverted), d.save,
				    range_text<Family>(blob, d.id).c_str());
	}
}

template <uint16_t Family> int iprange_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const kv_blob *blob = params->blob;
	const uint8_t flags = range_flags(blob);
	const char *sep = "";
	for (const direction_words &d : directions) {
		const direction_flags f = direction_bits(d.id);
		if (!(flags & f.given))
			continue;
		const char *neq = flags & f.inverted ? " !=" : "";
		if (blob->revision == 0) {
			// Revision 0 writes a blank after the range.
			kv_xlate_add(xl, d.xlate_v0, sep, neq);
			kv_xlate_add(xl, "%s ", range_text<Family>(blob, d.id).c_str());
		} else {
			kv_xlate_add(xl, Family == KV_FAMILY_IPV6 ? d.xlate_v6 : d.xlate_v4, sep, neq);
			kv_xlate_add(xl, "%s", range_text<Family>(blob, d.id).c_str());
		}
		sep = " ";
	}
	return 1;
}

// ---- Records ---------------------------------------------------------------------

#define IPRANGE_CALLBACKS(family)                                                                 \
	.help = iprange_help, .print = iprange_print<family>, .save = iprange_save<family>,       \
	.parse = iprange_parse<family>, .final_check = iprange_check, .options = iprange_options, \
	.translate = iprange_xlate<family>

kv_match iprange_matches[] = {
	KV_MATCH(.name = "iprange", .revision = 0, .family = KV_FAMILY_IPV4, KV_PAYLOAD(iprange_payload_v0),
		 IPRANGE_CALLBACKS(KV_FAMILY_IPV4)),
	KV_MATCH(.name = "iprange", .revision = 1, .family = KV_FAMILY_IPV4, KV_PAYLOAD(iprange_payload_v1),
		 IPRANGE_CALLBACKS(KV_FAMILY_IPV4)),
	KV_MATCH(.name = "iprange", .revision = 1, .family = KV_FAMILY_IPV6, KV_PAYLOAD(iprange_payload_v1),
		 IPRANGE_CALLBACKS(KV_FAMILY_IPV6)),
};

} // namespace

KV_PLUGIN_INIT(libkv_iprange_init) { kv::register_records(iprange_matches); }
