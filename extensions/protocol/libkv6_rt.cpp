// rt match (IPv6): the routing header's type, segments left and length,
// and for type 0 its reserved field and address list.
#include "proto_match.hpp"

namespace {

// This is the upper bound on the type-0 address list, used by parsing, listing and the payload
// layout.
constexpr int RT_MAX_ADDRS = 16;

// The payload is 280 bytes, with present at 16, addrs at 20 and addr_count at 276, all pinned by
// the asserts below. addrs holds addr_count parsed addresses.
struct rt_payload {
	uint32_t rt_type;
	uint32_t segsleft_min;
	uint32_t segsleft_max;
	uint32_t hdr_len;
	uint8_t present;
	uint8_t invflags;
	uint8_t padding[2];
	in6_addr addrs[RT_MAX_ADDRS]; // network order
	uint8_t addr_count;
	uint8_t padding2[3];
};
static_assert(sizeof(rt_payload) == 280);
static_assert(offsetof(rt_payload, present) == 16);
static_assert(offsetof(rt_payload, addrs) == 20);
static_assert(offsetof(rt_payload, addr_count) == 276);

// These are the bits of present. UNTRANSLATABLE gathers the type-0 tests that make rt_xlate return
// 0.
enum : uint8_t {
	HAS_TYPE = 0x01,
	HAS_SEGSLEFT = 0x02,
	HAS_LEN = 0x04,
	HAS_RES = 0x08,
	HAS_ADDRS = 0x10,
	HAS_NOT_STRICT = 0x20,
	UNTRANSLATABLE = HAS_RES | HAS_ADDRS | HAS_NOT_STRICT,
};
enum : uint8_t { INV_TYPE = 0x01, INV_SEGSLEFT = 0x02, INV_LEN = 0x04, INV_KNOWN = 0x07 };

enum : uint32_t { ID_TYPE = 0, ID_SEGSLEFT = 1, ID_LEN = 2, ID_RES = 3, ID_ADDRS = 4, ID_NOT_STRICT = 5 };

const kv_option_entry rt_options[] = {
	{.name = "rt-type",
	 .type = OPT_UINT32,
	 .id = ID_TYPE,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(rt_payload, rt_type)},
	{.name = "rt-segsleft",
	 .type = OPT_UINT32_RANGE,
	 .id = ID_SEGSLEFT,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(rt_payload, segsleft_min, segsleft_max)},
	{.name = "rt-len",
	 .type = OPT_UINT32,
	 .id = ID_LEN,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(rt_payload, hdr_len)},
	{.name = "rt-0-res", .type = OPT_NONE, .id = ID_RES},
	{.name = "rt-0-addrs", .type = OPT_STRING, .id = ID_ADDRS},
	{.name = "rt-0-not-strict", .type = OPT_NONE, .id = ID_NOT_STRICT},
	{},
};

void rt_help()
{
	std::printf("rt match options:\n"
		    "[!] --rt-type type             match the type\n"
		    "[!] --rt-segsleft num[:num]    match the Segments Left field (range)\n"
		    "[!] --rt-len length            total length of this header\n"
		    " --rt-0-res                    check the reserved field too (type 0)\n"
		    " --rt-0-addrs ADDR[,ADDR...]   Type=0 addresses (list, max: %d)\n"
		    " --rt-0-not-strict             List of Type=0 addresses not a strict list\n",
		    RT_MAX_ADDRS);
}

// Starting segsleft_max at UINT32_MAX makes an untouched segments-left range full.
void rt_init(kv_blob *blob) { kv::payload<rt_payload>(blob)->segsleft_max = UINT32_MAX; }

// The type-0 options need a plain "--rt-type 0" before them.
bool type0_given(const rt_payload *p)
{
	// "! --rt-type 0", or any type other than 0, does not count.
	return (p->present & HAS_TYPE) && p->rt_type == 0 && !(p->invflags & INV_TYPE);
}

void parse_addrs(rt_payload *p, const char *list)
{
	// Elements are parsed in order. The seventeenth one fails before anything is written for it,
	// so addrs is never indexed past its end.
	std::vector<std::string> elements = kv_proto::list_elements(list);
	int count = 0;
	for (const std::string &element : elements) {
		if (count == RT_MAX_ADDRS)
			KV_PARAM_FAIL("too many addresses specified");
		// inet_pton writes the 16 network-order bytes straight into the payload slot. Any element
		// that is not a valid IPv6 address fails the option.
		if (inet_pton(AF_INET6, element.c_str(), &p->addrs[count]) != 1)
			KV_PARAM_FAIL("bad address: %s", element.c_str());
		++count;
	}
	// The count is stored only after the whole list parses. Each parse fills from slot 0.
	p->addr_count = static_cast<uint8_t>(count);
}

void rt_parse(kv_option_call *call)
{
	// Generic parsing stores the numeric options first. The switch then adds present and invert
	// bits and checks option order.
	korvan_option_parse(call);
	rt_payload *p = static_cast<rt_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_TYPE:
		p->present |= HAS_TYPE;
		if (call->invert)
			p->invflags |= INV_TYPE;
		break;
	case ID_SEGSLEFT:
		// A single segsleft value fills only segsleft_min, so the range is closed on it:
		// "--rt-segsleft 3" gives 3..3.
		if (call->value_count == 1)
			p->segsleft_max = p->segsleft_min;
		if (call->invert)
			p->invflags |= INV_SEGSLEFT;
		p->present |= HAS_SEGSLEFT;
		break;
	case ID_LEN:
		if (call->invert)
			p->invflags |= INV_LEN;
		p->present |= HAS_LEN;
		break;
	case ID_RES:
		// Order matters: a plain type 0 must already be present when these type-0 options are
		// parsed, so "--rt-0-res --rt-type 0" fails.
		if (!type0_given(p))
			KV_PARAM_FAIL("`--rt-type 0' required before `--rt-0-res'");
		p->present |= HAS_RES;
		break;
	case ID_ADDRS:
		if (!type0_given(p))
			KV_PARAM_FAIL("`--rt-type 0' required before `--rt-0-addrs'");
		parse_addrs(p, call->arg);
		p->present |= HAS_ADDRS;
		break;
	case ID_NOT_STRICT:
		// --rt-0-not-strict needs the address list to be parsed already.
		if (!(p->present & HAS_ADDRS))
			KV_PARAM_FAIL("`--rt-0-addr ...' required before `--rt-0-not-strict'");
		p->present |= HAS_NOT_STRICT;
		break;
	}
}

// Whether the segsleft range appears, decided by the shared helper from the range, its full
// maximum and the invert bit.
bool segsleft_listed(const rt_payload *p)
{
	return kv_proto::range_listed(p->segsleft_min, p->segsleft_max, UINT32_MAX, p->invflags & INV_SEGSLEFT);
}

// " addr,addr": print and save alike, numeric.
void print_addrs(const rt_payload *p)
{
	// addr_count is clamped to RT_MAX_ADDRS before indexing addrs. The first address is preceded
	// by a space, the rest by commas.
	int count = p->addr_count < RT_MAX_ADDRS ? p->addr_count : RT_MAX_ADDRS;
	for (int i = 0; i < count; ++i)
		std::printf("%c%s", i == 0 ? ' ' : ',', korvan_ip6addr_to_numeric(&p->addrs[i]));
}

void rt_print(const void *, const kv_blob *blob, int)
{
	const rt_payload *p = kv::payload<rt_payload>(blob);
	std::printf(" rt");
	if (p->present & HAS_TYPE)
		std::printf(" type:%s%d", kv::print_bang(p->invflags & INV_TYPE), static_cast<int>(p->rt_type));
	if (segsleft_listed(p)) {
		std::printf(" ");
		kv_proto::print_range_item("segsleft", p->segsleft_min, p->segsleft_max, p->invflags & INV_SEGSLEFT);
	}
	if (p->present & HAS_LEN)
		std::printf(" length:%s%u", kv::print_bang(p->invflags & INV_LEN), p->hdr_len);
	if (p->present & HAS_RES)
		std::printf(" reserved");
	if (p->present & HAS_ADDRS)
		std::printf(" 0-addrs");
	// This is called whether or not HAS_ADDRS is set, and prints addr_count entries.
	print_addrs(p);
	if (p->present & HAS_NOT_STRICT)
		std::printf(" 0-not-strict");
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void rt_save(const void *, const kv_blob *blob)
{
	const rt_payload *p = kv::payload<rt_payload>(blob);
	if (p->present & HAS_TYPE)
		std::printf("%s --rt-type %u", kv::save_bang(p->invflags & INV_TYPE), p->rt_type);
	// A full range given as such still marks the test present: saved, so
	// that the line reads back to the same payload.
	if (segsleft_listed(p) || (p->present & HAS_SEGSLEFT))
		std::printf("%s --rt-segsleft %s", kv::save_bang(p->invflags & INV_SEGSLEFT),
			    kv::range_text(p->segsleft_min, p->segsleft_max, ':').c_str());
	if (p->present & HAS_LEN)
		std::printf("%s --rt-len %u", kv::save_bang(p->invflags & INV_LEN), p->hdr_len);
	if (p->present & HAS_RES)
		std::printf(" --rt-0-res");
	if (p->present & HAS_ADDRS)
		std::printf(" --rt-0-addrs");
	// The addresses follow the --rt-0-addrs word, in the same numeric form as listing.
	print_addrs(p);
	if (p->present & HAS_NOT_STRICT)
		std::printf(" --rt-0-not-strict");
}

int rt_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const rt_payload *p = kv::payload<rt_payload>(params->blob);
	const char *sep = "";
	if (p->present & HAS_TYPE) {
		kv_xlate_add(xl, "rt type%s %u", p->invflags & INV_TYPE ? " !=" : "", p->rt_type);
		sep = " ";
	}
	if (segsleft_listed(p)) {
		kv_xlate_add(xl, "%srt seg-left%s %s", sep, p->invflags & INV_SEGSLEFT ? " !=" : "",
			     kv::range_text(p->segsleft_min, p->segsleft_max, '-').c_str());
		sep = " ";
	}
	if (p->present & HAS_LEN)
		kv_xlate_add(xl, "%srt hdrlength%s %u", sep, p->invflags & INV_LEN ? " !=" : "", p->hdr_len);
	// The translatable parts are written first, and any type-0 test then turns the result into 0.
	// So "--rt-type 0 --rt-0-res" yields no translation.
	return (p->present & UNTRANSLATABLE) ? 0 : 1;
}

kv_match rt_match =
	KV_MATCH(.name = "rt", .family = KV_FAMILY_IPV6, KV_PAYLOAD(rt_payload), .help = rt_help, .init = rt_init,
		 .print = rt_print, .save = rt_save, .parse = rt_parse, .options = rt_options, .translate = rt_xlate);

} // namespace

KV_PLUGIN_INIT(libkv6_rt_init) { kv::register_records(rt_match); }
