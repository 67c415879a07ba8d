// ah match (IPv6): the SPI of the IPsec authentication header as a range,
// the header length and whether the reserved field must be zero.
#include "proto_match.hpp"

namespace {

// hdr_res is set only by --ahres; the asserts pin the 16-byte layout with hdr_res at offset 12 and
// invflags at 13.
struct ah6_payload {
	uint32_t spi_min;
	uint32_t spi_max;
	uint32_t hdr_len; // 0: not tested unless inverted
	uint8_t hdr_res;  // 1: the reserved field must be zero
	uint8_t invflags;
	uint8_t padding[2];
};
static_assert(sizeof(ah6_payload) == 16);
static_assert(offsetof(ah6_payload, hdr_res) == 12);
static_assert(offsetof(ah6_payload, invflags) == 13);

// INV_KNOWN is both inversion bits, so print reports any other bit as unknown.
enum : uint8_t { INV_SPI = 0x01, INV_LEN = 0x02, INV_KNOWN = 0x03 };

enum : uint32_t { ID_SPI = 0, ID_LEN = 1, ID_RES = 2 };

// --ahres takes no value and has no store target; ah6_parse sets hdr_res itself.
const kv_option_entry ah6_options[] = {
	{.name = "ahspi",
	 .type = OPT_UINT32_RANGE,
	 .id = ID_SPI,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(ah6_payload, spi_min, spi_max)},
	{.name = "ahlen",
	 .type = OPT_UINT32,
	 .id = ID_LEN,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(ah6_payload, hdr_len)},
	{.name = "ahres", .type = OPT_NONE, .id = ID_RES},
	{},
};

void ah6_help()
{
	std::printf("ah match options:\n"
		    "[!] --ahspi spi[:spi]          match spi (range)\n"
		    "[!] --ahlen length             total length of this header\n"
		    " --ahres                       check the reserved field too\n");
}

// Without --ahspi the SPI range stays 0 to UINT32_MAX.
void ah6_init(kv_blob *blob) { kv::payload<ah6_payload>(blob)->spi_max = UINT32_MAX; }

void ah6_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	ah6_payload *p = static_cast<ah6_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_SPI:
		// One value such as "--ahspi 5" fills only spi_min; copying it gives 5:5.
		if (call->value_count == 1)
			p->spi_max = p->spi_min;
		if (call->invert)
			p->invflags |= INV_SPI;
		break;
	case ID_LEN:
		if (call->invert)
			p->invflags |= INV_LEN;
		break;
	case ID_RES:
		// --ahres cannot be inverted, so it only sets the flag.
		p->hdr_res = 1;
		break;
	}
}

bool spi_listed(const ah6_payload *p)
{
	return kv_proto::range_listed(p->spi_min, p->spi_max, UINT32_MAX, p->invflags & INV_SPI);
}

// Length 0 is listed only when inverted, so "! --ahlen 0" survives print and save.
bool len_listed(const ah6_payload *p) { return p->hdr_len != 0 || (p->invflags & INV_LEN); }

void ah6_print(const void *, const kv_blob *blob, int)
{
	const ah6_payload *p = kv::payload<ah6_payload>(blob);
	std::printf(" ah ");
	if (spi_listed(p))
		kv_proto::print_range_item("spi", p->spi_min, p->spi_max, p->invflags & INV_SPI);
	// The length item follows the SPI item without a blank.
	if (len_listed(p))
		std::printf("length:%s%u", kv::print_bang(p->invflags & INV_LEN), p->hdr_len);
	if (p->hdr_res)
		std::printf(" reserved");
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void ah6_save(const void *, const kv_blob *blob)
{
	const ah6_payload *p = kv::payload<ah6_payload>(blob);
	if (spi_listed(p))
		std::printf("%s --ahspi %s", kv::save_bang(p->invflags & INV_SPI),
			    kv::range_text(p->spi_min, p->spi_max, ':').c_str());
	if (len_listed(p))
		std::printf("%s --ahlen %u", kv::save_bang(p->invflags & INV_LEN), p->hdr_len);
	if (p->hdr_res)
		std::printf(" --ahres");
}

int ah6_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const ah6_payload *p = kv::payload<ah6_payload>(params->blob);
	// sep stays empty until an item is written, so the first item has no leading blank.
	const char *sep = "";
	if (spi_listed(p)) {
		kv_xlate_add(xl, "ah spi%s %s", p->invflags & INV_SPI ? " !=" : "",
			     kv::range_text(p->spi_min, p->spi_max, '-').c_str());
		sep = " ";
	}
	if (len_listed(p)) {
		// E.g. "--ahlen 8 --ahres" alone gives "ah hdrlength 8 ah reserved 1".
		kv_xlate_add(xl, "%sah hdrlength%s %u", sep, p->invflags & INV_LEN ? " !=" : "", p->hdr_len);
		sep = " ";
	}
	// When no SPI, length or reserved test is written, "meta l4proto ah" still limits the rule to
	// the protocol.
	if (p->hdr_res)
		kv_xlate_add(xl, "%sah reserved %u", sep, p->hdr_res);
	else if (*sep == '\0')
		kv_xlate_add(xl, "meta l4proto ah");
	return 1;
}

kv_match ah6_match = KV_MATCH(.name = "ah", .family = KV_FAMILY_IPV6, KV_PAYLOAD(ah6_payload), .help = ah6_help,
			      .init = ah6_init, .print = ah6_print, .save = ah6_save, .parse = ah6_parse,
			      .options = ah6_options, .translate = ah6_xlate);

} // namespace

KV_PLUGIN_INIT(libkv6_ah_init) { kv::register_records(ah6_match); }
