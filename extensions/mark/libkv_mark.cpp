// mark match: tests the packet mark against a value under a mask.
// Revision 0 keeps mark and mask in 64-bit fields, revision 1 in 32-bit ones;
// both share one option table and one way of printing.
#include "kv_plugin.hpp"

namespace {

struct mark_payload_v0 {
	uint64_t mark;
	uint64_t mask;
	uint8_t invert;
	uint8_t padding[7];
};
static_assert(sizeof(mark_payload_v0) == 24);
static_assert(offsetof(mark_payload_v0, invert) == 16);

struct mark_payload_v1 {
	uint32_t mark;
	uint32_t mask;
	uint8_t invert;
	uint8_t padding[7];
};
static_assert(sizeof(mark_payload_v1) == 16);
static_assert(offsetof(mark_payload_v1, invert) == 8);

enum : uint32_t { ID_MARK = 0 };

const kv_option_entry mark_options[] = {
	{.name = "mark", .type = OPT_MARK_MASK32, .id = ID_MARK, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

// The three fields both revisions share, read as 32-bit values.
struct mark_test {
	uint32_t mark;
	uint32_t mask;
	bool invert;
};

mark_test read_v0(const kv_blob *blob)
{
	const mark_payload_v0 *p = kv::payload<mark_payload_v0>(blob);
	return {static_cast<uint32_t>(p->mark), static_cast<uint32_t>(p->mask), p->invert != 0};
}

mark_test read_v1(const kv_blob *blob)
{
	const mark_payload_v1 *p = kv::payload<mark_payload_v1>(blob);
	return {p->mark, p->mask, p->invert != 0};
}

void mark_help()
{
	std::printf("mark match options:\n"
		    "[!] --mark value[/mask]    Match ltmark value with optional mask\n");
}

void mark_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	mark_payload_v0 *p = static_cast<mark_payload_v0 *>(call->payload);
	p->mark = call->value.mark.value;
	p->mask = call->value.mark.mask;
	if (call->invert)
		p->invert = 1;
}

void mark_parse_v1(kv_option_call *call)
{
	korvan_option_parse(call);
	mark_payload_v1 *p = static_cast<mark_payload_v1 *>(call->payload);
	p->mark = call->value.mark.value;
	p->mask = call->value.mark.mask;
	if (call->invert)
		p->invert = 1;
}

void print_test(const char *words, const mark_test &t)
{
	std::printf("%s", words);
	if (t.invert)
		std::printf(" !");
	korvan_print_val_mask(t.mark, t.mask, nullptr);
}

void mark_print_v0(const void *, const kv_blob *blob, int) { print_test(" MARK match", read_v0(blob)); }
void mark_print_v1(const void *, const kv_blob *blob, int) { print_test(" mark match", read_v1(blob)); }

void save_test(const mark_test &t)
{
	std::printf("%s --mark", kv::save_bang(t.invert));
	korvan_print_val_mask(t.mark, t.mask, nullptr);
}

void mark_save_v0(const void *, const kv_blob *blob) { save_test(read_v0(blob)); }
void mark_save_v1(const void *, const kv_blob *blob) { save_test(read_v1(blob)); }

int xlate_test(kv_xlate_buffer *xl, const mark_test &t)
{
	kv_xlate_add(xl, "mark");
	if (t.mask == 0xffffffffu)
		kv_xlate_add(xl, " %s0x%x", kv::xlate_neq(t.invert), t.mark);
	else
		kv_xlate_add(xl, " and 0x%x %s 0x%x", t.mask, t.invert ? "!=" : "==", t.mark);
	return 1;
}

int mark_xlate_v0(kv_xlate_buffer *xl, const kv_xlate_params *params) { return xlate_test(xl, read_v0(params->blob)); }
int mark_xlate_v1(kv_xlate_buffer *xl, const kv_xlate_params *params) { return xlate_test(xl, read_v1(params->blob)); }

kv_match mark_matches[] = {
	KV_MATCH(.name = "mark", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_payload_v0), .help = mark_help,
		 .print = mark_print_v0, .save = mark_save_v0, .parse = mark_parse_v0, .options = mark_options,
		 .translate = mark_xlate_v0),
	KV_MATCH(.name = "mark", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(mark_payload_v1),
		 .help = mark_help, .print = mark_print_v1, .save = mark_save_v1, .parse = mark_parse_v1,
		 .options = mark_options, .translate = mark_xlate_v1),
};

} // namespace

KV_PLUGIN_INIT(libkv_mark_init) { kv::register_records(mark_matches); }
