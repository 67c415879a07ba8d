// frag match (IPv6): the fragment header's identification range, length,
// reserved field and first/more/last position.
#include "proto_match.hpp"

namespace {

// The static_asserts below pin the 16-byte size and the offset of present, so any field change has
// to keep both.
struct frag_payload {
	uint32_t id_min;
	uint32_t id_max;
	uint32_t hdr_len;
	uint8_t present;
	uint8_t invflags;
	uint8_t padding[2];
};
static_assert(sizeof(frag_payload) == 16);
static_assert(offsetof(frag_payload, present) == 12);

// These are the bits of present, one per test asked for. Listing and saving follow them rather
// than the stored values alone.
enum : uint8_t {
	HAS_ID = 0x01,
	HAS_LEN = 0x02,
	HAS_RES = 0x04,
	HAS_FIRST = 0x08,
	HAS_MORE = 0x10,
	HAS_LAST = 0x20,
};
// INV_KNOWN is the union of the two invert bits. Any other bit in invflags is shown as unknown
// when listing.
enum : uint8_t { INV_ID = 0x01, INV_LEN = 0x02, INV_KNOWN = 0x03 };

enum : uint32_t { ID_ID = 0, ID_LEN = 1, ID_RES = 2, ID_FIRST = 3, ID_MORE = 4, ID_LAST = 5 };

// fragmore and fraglast exclude each other through their seen bits, so giving both fails during
// option parsing.
const kv_option_entry frag_options[] = {
	{.name = "fragid",
	 .type = OPT_UINT32_RANGE,
	 .id = ID_ID,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(frag_payload, id_min, id_max)},
	{.name = "fraglen",
	 .type = OPT_UINT32,
	 .id = ID_LEN,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(frag_payload, hdr_len)},
	{.name = "fragres", .type = OPT_NONE, .id = ID_RES},
	{.name = "fragfirst", .type = OPT_NONE, .id = ID_FIRST},
	{.name = "fragmore", .type = OPT_NONE, .id = ID_MORE, .excludes = kv::seen_bit(ID_LAST)},
	{.name = "fraglast", .type = OPT_NONE, .id = ID_LAST, .excludes = kv::seen_bit(ID_MORE)},
	{},
};

// The flag-only tests with their spellings, in listing order.
const kv::FlagWord frag_flags[] = {
	{HAS_RES, "reserved", "--fragres", "frag reserved 1"},
	{HAS_FIRST, "first", "--fragfirst", "frag frag-off 0"},
	{HAS_MORE, "more", "--fragmore", "frag more-fragments 1"},
	{HAS_LAST, "last", "--fraglast", "frag more-fragments 0"},
};

void frag_help()
{
	std::printf("frag match options:\n"
		    "[!] --fragid id[:id]           match the id (range)\n"
		    "[!] --fraglen length           total length of this header\n"
		    " --fragres                     check the reserved field too\n"
		    " --fragfirst                   matches on the first fragment\n"
		    " [--fragmore|--fraglast]       there are more fragments or this\n"
		    "                               is the last one\n");
}

// Starting id_max at UINT32_MAX makes an untouched id range the full 0..UINT32_MAX.
void frag_init(kv_blob *blob) { kv::payload<frag_payload>(blob)->id_max = UINT32_MAX; }

void frag_parse(kv_option_call *call)
{
	// The generic parser runs first and stores fragid and fraglen into the payload. The switch
	// then only sets the present and invert bits.
	korvan_option_parse(call);
	frag_payload *p = static_cast<frag_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_ID:
		// A single id fills only id_min, so the range is closed on it: "--fragid 7" gives 7..7.
		if (call->value_count == 1)
			p->id_max = p->id_min;
		if (call->invert)
			p->invflags |= INV_ID;
		p->present |= HAS_ID;
		break;
	case ID_LEN:
		if (call->invert)
			p->invflags |= INV_LEN;
		p->present |= HAS_LEN;
		break;
	case ID_RES:
		p->present |= HAS_RES;
		break;
	case ID_FIRST:
		p->present |= HAS_FIRST;
		break;
	case ID_MORE:
		p->present |= HAS_MORE;
		break;
	case ID_LAST:
		p->present |= HAS_LAST;
		break;
	}
}

// Whether the id range appears in listing and translation, decided by the shared range helper from
// the range, its full maximum and the invert bit.
bool id_listed(const frag_payload *p)
{
	return kv_proto::range_listed(p->id_min, p->id_max, UINT32_MAX, p->invflags & INV_ID);
}

void frag_print(const void *, const kv_blob *blob, int)
{
	const frag_payload *p = kv::payload<frag_payload>(blob);
	std::printf(" frag ");
	if (id_listed(p))
		kv_proto::print_range_item("id", p->id_min, p->id_max, p->invflags & INV_ID);
	// The length is listed only when it was asked for, since hdr_len 0 is also a valid value.
	if (p->present & HAS_LEN)
		std::printf(" length:%s%u", kv::print_bang(p->invflags & INV_LEN), p->hdr_len);
	// Flag-only tests appear in frag_flags order, after the id and length.
	kv::print_flag_words(p->present, frag_flags);
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void frag_save(const void *, const kv_blob *blob)
{
	const frag_payload *p = kv::payload<frag_payload>(blob);
	// A full range given as such still marks the test present: saved, so
	// that the line reads back to the same payload.
	if (id_listed(p) || (p->present & HAS_ID))
		std::printf("%s --fragid %s", kv::save_bang(p->invflags & INV_ID),
			    kv::range_text(p->id_min, p->id_max, ':').c_str());
	if (p->present & HAS_LEN)
		std::printf("%s --fraglen %u", kv::save_bang(p->invflags & INV_LEN), p->hdr_len);
	kv::save_flag_words(p->present, frag_flags);
}

// Returns 0 as soon as a length test is present; otherwise it writes the id range and flag words
// and returns 1.
int frag_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const frag_payload *p = kv::payload<frag_payload>(params->blob);
	// The successor language has no test of this header's length; leaving
	// it out would match more packets than the rule does.
	if (p->present & HAS_LEN)
		return 0;
	// sep stays empty until something is written, so the first item carries no leading space. For
	// example, only --fragfirst gives "frag frag-off 0".
	const char *sep = "";
	if (id_listed(p)) {
		kv_xlate_add(xl, "frag id %s%s", kv::xlate_neq(p->invflags & INV_ID),
			     kv::range_text(p->id_min, p->id_max, '-').c_str());
		sep = " ";
	}
	// Each present flag adds its xlate words in table order, so --fragmore --fragres gives "frag
	// reserved 1 frag more-fragments 1".
	for (const kv::FlagWord &w : frag_flags) {
		if (p->present & w.flag) {
			kv_xlate_add(xl, "%s%s", sep, w.xlate);
			sep = " ";
		}
	}
	return 1;
}

kv_match frag_match = KV_MATCH(.name = "frag", .family = KV_FAMILY_IPV6, KV_PAYLOAD(frag_payload), .help = frag_help,
			       .init = frag_init, .print = frag_print, .save = frag_save, .parse = frag_parse,
			       .options = frag_options, .translate = frag_xlate);

} // namespace

KV_PLUGIN_INIT(libkv6_frag_init) { kv::register_records(frag_match); }
