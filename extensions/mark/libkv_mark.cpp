// mark match: tests the packet mark against a value under a mask.
// Revision 0 keeps mark and mask in 64-bit fields, revision 1 in 32-bit ones
// (the payloads connmark shares, in mark_group.hpp); both share one option
// table and one way of printing.
#include "mark_group.hpp"

namespace {

enum : uint32_t { ID_MARK = 0 };

// The same option as connmark's: mandatory, invertible, a 32-bit value with optional mask.
const kv_option_entry mark_options[] = {
	{.name = "mark", .type = OPT_MARK_MASK32, .id = ID_MARK, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

void mark_help()
{
	std::printf("mark match options:\n"
		    "[!] --mark value[/mask]    Match ltmark value with optional mask\n");
}

// Parses first so that call->value.mark is filled, then stores it with the widths of Payload.
template <typename Payload> void mark_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	store_mark_test<Payload>(call);
}

// Unlike connmark's version, the blank before "!" is printed here, so the words carry no trailing
// blank.
void print_test(const char *words, const mark_test &t)
{
	std::printf("%s", words);
	if (t.invert)
		std::printf(" !");
	korvan_print_val_mask(t.mark, t.mask, nullptr);
}

void mark_print_v0(const void *, const kv_blob *blob, int)
{
	// Revision 0 names itself in capitals, revision 1 in lower case.
	print_test(" MARK match", read_mark_test<mark_match_payload_v0>(blob));
}
void mark_print_v1(const void *, const kv_blob *blob, int)
{
	print_test(" mark match", read_mark_test<mark_match_payload_v1>(blob));
}

template <typename Payload> void mark_save(const void *, const kv_blob *blob)
{
	// read_mark_test narrows both revisions to 32 bits, so both save the same text for the same
	// test.
	const mark_test t = read_mark_test<Payload>(blob);
	std::printf("%s --mark", kv::save_bang(t.invert));
	korvan_print_val_mask(t.mark, t.mask, nullptr);
}

template <typename Payload> int mark_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	return xlate_mark_test(xl, "mark", read_mark_test<Payload>(params->blob));
}

// The revision 0 record gives no .revision, where connmark spells out 0; the other fields pair
// each payload with its own instances.
kv_match mark_matches[] = {
	KV_MATCH(.name = "mark", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_match_payload_v0), .help = mark_help,
		 .print = mark_print_v0, .save = mark_save<mark_match_payload_v0>,
		 .parse = mark_parse<mark_match_payload_v0>, .options = mark_options,
		 .translate = mark_xlate<mark_match_payload_v0>),
	KV_MATCH(.name = "mark", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_match_payload_v1),
		 .help = mark_help, .print = mark_print_v1, .save = mark_save<mark_match_payload_v1>,
		 .parse = mark_parse<mark_match_payload_v1>, .options = mark_options,
		 .translate = mark_xlate<mark_match_payload_v1>),
};

} // namespace

// Registers both revisions.
KV_PLUGIN_INIT(libkv_mark_init) { kv::register_records(mark_matches); }
