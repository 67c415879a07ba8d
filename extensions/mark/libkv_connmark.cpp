// connmark match: tests the connection mark (ctmark) against a value under
// a mask.  The twin of the mark match: the same payloads and parse, its own
// texts.
#include "mark_group.hpp"

namespace {

// The only option id; store_mark_test reads the parsed value without looking at which option it
// came from.
enum : uint32_t { ID_MARK = 0 };

// One mandatory, invertible option; korvan_option_parse reads its value and optional mask into
// call->value.mark, and 0x100000000 is refused as wider than 32 bits.
const kv_option_entry connmark_options[] = {
	{.name = "mark", .type = OPT_MARK_MASK32, .id = ID_MARK, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

void connmark_help()
{
	std::printf("connmark match options:\n"
		    "[!] --mark value[/mask]    Match ctmark value with optional mask\n");
}

// One template serves both revisions: store_mark_test takes the field widths from Payload, so
// revision 0 gets the 32-bit value and mask zero-extended into its 64-bit fields.
template <typename Payload> void connmark_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	// Must follow korvan_option_parse, which fills call->value.mark and call->invert.
	store_mark_test<Payload>(call);
}

// Print writes "!" right after the words, without a blank of its own.
void print_test(const char *words, const mark_test &t)
{
	// The words end in a blank and the value printed next brings one of its own, so an unnegated
	// test shows two blanks, as in " CONNMARK match  0xffffffff/0x80000000", and a negated one "
	// connmark match ! 0x1/0xff".
	std::printf("%s%s", words, kv::print_bang(t.invert));
	korvan_print_val_mask(t.mark, t.mask, nullptr);
}

void connmark_print_v0(const void *, const kv_blob *blob, int)
{
	// Revision 0 names itself in capitals; otherwise both revisions print alike.
	print_test(" CONNMARK match ", read_mark_test<mark_match_payload_v0>(blob));
}

void connmark_print_v1(const void *, const kv_blob *blob, int)
{
	print_test(" connmark match ", read_mark_test<mark_match_payload_v1>(blob));
}

template <typename Payload> void connmark_save(const void *, const kv_blob *blob)
{
	mark_test t = read_mark_test<Payload>(blob);
	// The "!" comes before --mark, so " ! --mark 0x1/0xff" reads back to the same payload.
	std::printf("%s --mark", kv::save_bang(t.invert));
	korvan_print_val_mask(t.mark, t.mask, nullptr);
}

template <typename Payload> int connmark_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	// With mask 0xff and "!", this yields "ct mark and 0xff != 0x1"; with no mask given, "ct mark
	// 0x10".
	return xlate_mark_test(xl, "ct mark", read_mark_test<Payload>(params->blob));
}

// Two records under one name, told apart by revision, each wired to the template instances of its
// own payload while sharing the option table and help.
kv_match connmark_matches[] = {
	KV_MATCH(.name = "connmark", .revision = 0, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_match_payload_v0),
		 .help = connmark_help, .print = connmark_print_v0, .save = connmark_save<mark_match_payload_v0>,
		 .parse = connmark_parse<mark_match_payload_v0>, .options = connmark_options,
		 .translate = connmark_xlate<mark_match_payload_v0>),
	KV_MATCH(.name = "connmark", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_match_payload_v1),
		 .help = connmark_help, .print = connmark_print_v1, .save = connmark_save<mark_match_payload_v1>,
		 .parse = connmark_parse<mark_match_payload_v1>, .options = connmark_options,
		 .translate = connmark_xlate<mark_match_payload_v1>),
};

} // namespace

// Registers both revisions at once.
KV_PLUGIN_INIT(libkv_connmark_init) { kv::register_records(connmark_matches); }
