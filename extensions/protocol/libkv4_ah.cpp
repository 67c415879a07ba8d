// ah match (IPv4): the SPI of the IPsec authentication header, as a range.
#include "proto_match.hpp"

namespace {

// An inclusive SPI range and its inversion bit; padding brings the blob to 16 bytes, and the
// asserts pin that size and the offset of invflags.
struct ah_payload {
	uint32_t spi_min;
	uint32_t spi_max;
	uint8_t invflags;
	uint8_t padding[7];
};
static_assert(sizeof(ah_payload) == 16);
static_assert(offsetof(ah_payload, invflags) == 8);

// INV_KNOWN covers every bit this match sets; print reports any other bit as unknown.
enum : uint8_t { INV_SPI = 0x01, INV_KNOWN = 0x01 };

enum : uint32_t { ID_SPI = 0 };

const kv_option_entry ah_options[] = {
	{.name = "ahspi",
	 .type = OPT_UINT32_RANGE,
	 .id = ID_SPI,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_SPAN(ah_payload, spi_min, spi_max)},
	{},
};

void ah_help()
{
	std::printf("ah match options:\n"
		    "[!] --ahspi spi[:spi]\n"
		    "\t\t\t\tmatch spi (range)\n");
}

// Without --ahspi the range stays 0 to UINT32_MAX, the same upper limit spi_listed passes to
// range_listed.
void ah_init(kv_blob *blob) { kv::payload<ah_payload>(blob)->spi_max = UINT32_MAX; }

void ah_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	ah_payload *p = static_cast<ah_payload *>(call->payload);
	// A single value such as "--ahspi 5" fills only spi_min, so it is copied into spi_max to give
	// the range 5:5.
	if (call->value_count == 1)
		p->spi_max = p->spi_min;
	if (call->invert)
		p->invflags |= INV_SPI;
}

bool spi_listed(const ah_payload *p)
{
	return kv_proto::range_listed(p->spi_min, p->spi_max, UINT32_MAX, p->invflags & INV_SPI);
}

void ah_print(const void *, const kv_blob *blob, int)
{
	const ah_payload *p = kv::payload<ah_payload>(blob);
	std::printf(" ah ");
	if (spi_listed(p))
		kv_proto::print_range_item("spi", p->spi_min, p->spi_max, p->invflags & INV_SPI);
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void ah_save(const void *, const kv_blob *blob)
{
	const ah_payload *p = kv::payload<ah_payload>(blob);
	if (spi_listed(p))
		std::printf("%s --ahspi %s", kv::save_bang(p->invflags & INV_SPI),
			    kv::range_text(p->spi_min, p->spi_max, ':').c_str());
}

// Uses '-' between the bounds where save uses ':'.
int ah_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const ah_payload *p = kv::payload<ah_payload>(params->blob);
	if (spi_listed(p))
		kv_xlate_add(xl, "ah spi%s %s", p->invflags & INV_SPI ? " !=" : "",
			     kv::range_text(p->spi_min, p->spi_max, '-').c_str());
	// Returns 1 even when no SPI item is written.
	return 1;
}

kv_match ah_match =
	KV_MATCH(.name = "ah", .family = KV_FAMILY_IPV4, KV_PAYLOAD(ah_payload), .help = ah_help, .init = ah_init,
		 .print = ah_print, .save = ah_save, .parse = ah_parse, .options = ah_options, .translate = ah_xlate);

} // namespace

KV_PLUGIN_INIT(libkv4_ah_init) { kv::register_records(ah_match); }
