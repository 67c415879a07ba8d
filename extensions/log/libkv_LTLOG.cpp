// LTLOG target: sends a copy of each matching packet to a netlink logging
// group, with an optional prefix, copy length and batching threshold.
//
// Every option is stored by the host; the parse only refuses line feeds in
// the prefix, and the final check turns --ltlog-size into a valid copy
// length.  --ltlog-range writes the same field but never worked in the
// kernel: it is kept (and listed) for old rule sets, with a warning.
#include "kv_plugin.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct ltlog_payload {
	uint32_t copy_len;  // packet bytes to copy, valid with COPY_LEN_SET
	uint16_t group;     // netlink group
	uint16_t threshold; // packets the kernel batches before sending
	uint16_t ltlog_flags;
	uint16_t padding1;
	char prefix[64]; // NUL-terminated when shorter than the field
	uint8_t padding2[4];
};
static_assert(sizeof(ltlog_payload) == 80);
static_assert(offsetof(ltlog_payload, group) == 4);
static_assert(offsetof(ltlog_payload, threshold) == 6);
static_assert(offsetof(ltlog_payload, ltlog_flags) == 8);
static_assert(offsetof(ltlog_payload, prefix) == 12);

enum : uint16_t { COPY_LEN_SET = 0x0001 };

constexpr uint16_t LTLOG_DEFAULT_THRESHOLD = 0;

enum : uint32_t { ID_GROUP = 0, ID_PREFIX = 1, ID_RANGE = 2, ID_SIZE = 3, ID_THRESHOLD = 4 };

// --ltlog-range and --ltlog-size write the same field.
const kv_option_entry ltlog_options[] = {
	{.name = "ltlog-group",
	 .type = OPT_UINT16,
	 .id = ID_GROUP,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ltlog_payload, group)},
	{.name = "ltlog-prefix",
	 .type = OPT_STRING,
	 .id = ID_PREFIX,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ltlog_payload, prefix),
	 .min = 1},
	{.name = "ltlog-range",
	 .type = OPT_UINT32,
	 .id = ID_RANGE,
	 .excludes = kv::seen_bit(ID_SIZE),
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ltlog_payload, copy_len)},
	{.name = "ltlog-size",
	 .type = OPT_UINT32,
	 .id = ID_SIZE,
	 .excludes = kv::seen_bit(ID_RANGE),
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ltlog_payload, copy_len)},
	{.name = "ltlog-threshold",
	 .type = OPT_UINT16,
	 .id = ID_THRESHOLD,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ltlog_payload, threshold)},
	{},
};

void ltlog_help()
{
	std::printf("LTLOG target options:\n"
		    " --ltlog-group NUM\t\tNETLINK group used for logging\n"
		    " --ltlog-range NUM\t\tThis option has no effect, use --ltlog-size\n"
		    " --ltlog-size NUM\t\tNumber of bytes to copy\n"
		    " --ltlog-threshold NUM\t\tMessage threshold of in-kernel queue\n"
		    " --ltlog-prefix STRING\t\tPrefix string for log messages\n");
}

void ltlog_init(kv_blob *blob) { kv::payload<ltlog_payload>(blob)->threshold = LTLOG_DEFAULT_THRESHOLD; }

void ltlog_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	// The message names the LOG target's option, as LOG users know it.
	if (call->entry->id == ID_PREFIX && std::strchr(call->arg, '\n') != nullptr)
		KV_PARAM_FAIL("Newlines not allowed in --log-prefix");
}

void ltlog_check(kv_final_check_call *call)
{
	ltlog_payload *p = static_cast<ltlog_payload *>(call->payload);
	if (kv::was_seen(call->seen, ID_RANGE))
		std::fprintf(stderr, "warn: --ltlog-range has never worked and is no longer supported, "
				     "please use --ltlog-size insted\n");
	if (kv::was_seen(call->seen, ID_SIZE))
		p->ltlog_flags |= COPY_LEN_SET;
}

// Print and save write the same options; print leaves out the "--".
void ltlog_show(const kv_blob *blob, const char *dashes)
{
	const ltlog_payload *p = kv::payload<ltlog_payload>(blob);
	if (p->prefix[0] != '\0') {
		std::printf(" %sltlog-prefix ", dashes);
		korvan_save_string(kv::bounded_text(p->prefix).c_str());
	}
	if (p->group != 0)
		std::printf(" %sltlog-group %u", dashes, p->group);
	if (p->ltlog_flags & COPY_LEN_SET)
		std::printf(" %sltlog-size %u", dashes, p->copy_len);
	else if (p->copy_len != 0)
		std::printf(" %sltlog-range %u", dashes, p->copy_len);
	if (p->threshold != 0)
		std::printf(" %sltlog-threshold %u", dashes, p->threshold);
}

void ltlog_print(const void *, const kv_blob *blob, int) { ltlog_show(blob, ""); }
void ltlog_save(const void *, const kv_blob *blob) { ltlog_show(blob, "--"); }

int ltlog_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const ltlog_payload *p = kv::payload<ltlog_payload>(params->blob);
	kv_xlate_add(xl, "log ");
	if (p->prefix[0] != '\0') {
		const std::string prefix = kv::bounded_text(p->prefix);
		// Escaped, the text sits in a double-quoted context: the prefix's
		// own quotes need the backslash as much as the two around it.
		if (params->escape_quotes)
			kv_xlate_add(xl, "prefix \\\"%s\\\" ", kv::escape_quotes(prefix).c_str());
		else
			kv_xlate_add(xl, "prefix \"%s\" ", prefix.c_str());
	}
	if (p->ltlog_flags & COPY_LEN_SET)
		kv_xlate_add(xl, "snaplen %u ", p->copy_len);
	if (p->threshold != 0)
		kv_xlate_add(xl, "queue-threshold %u ", p->threshold);
	kv_xlate_add(xl, "group %u ", p->group);
	return 1;
}

kv_target ltlog_target =
	KV_TARGET(.name = "LTLOG", .revision = 0, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(ltlog_payload),
		  .help = ltlog_help, .init = ltlog_init, .print = ltlog_print, .save = ltlog_save,
		  .parse = ltlog_parse, .final_check = ltlog_check, .options = ltlog_options, .translate = ltlog_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_LTLOG_init) { kv::register_records(ltlog_target); }
