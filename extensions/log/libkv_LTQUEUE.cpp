// LTQUEUE target: queues each matching packet to a numbered netlink queue,
// or spreads flows over a range of queues, for a user-space program to give
// the verdict.
//
// Four revisions share one option table and one payload layout, each newer
// one giving meaning to more of it: revision 1 the balanced range, revision
// 2 the bypass flag, revision 3 the per-processor fan-out.  Options a
// revision does not know are accepted and have no effect there, so rule
// sets written for a newer kernel still load.
#include "kv_plugin.hpp"

#include <cstdio>

namespace {

struct ltqueue_payload {
	uint16_t queue_num;    // the only queue, or the first of the range
	uint16_t queues_total; // revisions 1-3: queues in the range
	uint16_t queue_flags;  // revisions 2-3
	uint16_t padding;
};
static_assert(sizeof(ltqueue_payload) == 8);
static_assert(offsetof(ltqueue_payload, queues_total) == 2);
static_assert(offsetof(ltqueue_payload, queue_flags) == 4);

enum : uint16_t {
	QUEUE_BYPASS = 0x0001,     // let packets pass when nobody listens
	QUEUE_CPU_FANOUT = 0x0002, // pick the queue by processor, not flow hash
};

constexpr uint32_t MAX_QUEUES_TOTAL = 0xffff;

enum : uint32_t { ID_QUEUE_NUM = 0, ID_QUEUE_BALANCE = 1, ID_QUEUE_BYPASS = 2, ID_QUEUE_CPU_FANOUT = 3 };

const kv_option_entry ltqueue_options[] = {
	{.name = "queue-num",
	 .type = OPT_UINT16,
	 .id = ID_QUEUE_NUM,
	 .excludes = kv::seen_bit(ID_QUEUE_BALANCE),
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ltqueue_payload, queue_num)},
	{.name = "queue-balance",
	 .type = OPT_UINT16_RANGE,
	 .id = ID_QUEUE_BALANCE,
	 .excludes = kv::seen_bit(ID_QUEUE_NUM)},
	{.name = "queue-bypass", .type = OPT_NONE, .id = ID_QUEUE_BYPASS},
	{.name = "queue-cpu-fanout",
	 .type = OPT_NONE,
	 .id = ID_QUEUE_CPU_FANOUT,
	 .requires_ = kv::seen_bit(ID_QUEUE_BALANCE)},
	{},
};

// ---- Help ---------------------------------------------------------------------

void ltqueue_help_v0()
{
	std::printf("LTQUEUE target options\n"
		    "  --queue-num value\t\tSend packet to QUEUE number <value>.\n"
		    "  \t\t                Valid queue numbers are 0-65535\n");
}

void ltqueue_help_v1()
{
	std::printf("LTQUEUE target options\n"
		    "  --queue-num value            Send packet to QUEUE number <value>.\n"
		    "                               Valid queue numbers are 0-65535\n"
		    "  --queue-balance first:last\tBalance flows between queues <value> to <value>.\n");
}

void ltqueue_help_v2()
{
	std::printf("LTQUEUE target options\n"
		    "  --queue-num value            Send packet to QUEUE number <value>.\n"
		    "                               Valid queue numbers are 0-65535\n"
		    "  --queue-balance first:last   Balance flows between queues <value> to <value>.\n"
		    "  --queue-bypass\t\tBypass Queueing if no queue instance exists.\n"
		    "  --queue-cpu-fanout\tUse current CPU (no hashing)\n");
}

void ltqueue_help_v3()
{
	std::printf("LTQUEUE target options\n"
		    "  --queue-num value            Send packet to QUEUE number <value>.\n"
		    "                               Valid queue numbers are 0-65535\n"
		    "  --queue-balance first:last   Balance flows between queues <value> to <value>.\n"
		    "  --queue-bypass               Bypass Queueing if no queue instance exists.\n"
		    "  --queue-cpu-fanout\tUse current CPU (no hashing)\n");
}

// ---- Parse --------------------------------------------------------------------

// Revisions 1-3 start with one queue, queue 0.
void ltqueue_init(kv_blob *blob) { kv::payload<ltqueue_payload>(blob)->queues_total = 1; }

void ltqueue_balance(const kv_option_call *call, ltqueue_payload *p)
{
	if (call->value_count != 2)
		KV_PARAM_FAIL("Bad range \"%s\"", call->arg);
	const uint32_t first = call->value.u16_range[0], last = call->value.u16_range[1];
	if (first >= last)
		KV_PARAM_FAIL("%u should be less than %u", first, last);
	// 0:65535 would need a total of 65536, which the 16-bit field wraps to 0.
	if (last - first + 1 > MAX_QUEUES_TOTAL)
		KV_PARAM_FAIL("LTQUEUE target: --queue-balance %u:%u spans more than %u queues", first, last,
			      MAX_QUEUES_TOTAL);
	p->queue_num = static_cast<uint16_t>(first);
	p->queues_total = static_cast<uint16_t>(last - first + 1);
}

// The flag an option sets in each revision; 0 where it has no effect.
uint16_t flag_of(uint32_t id, uint8_t revision)
{
	if (id == ID_QUEUE_BYPASS && revision >= 2)
		return QUEUE_BYPASS;
	if (id == ID_QUEUE_CPU_FANOUT && revision >= 3)
		return QUEUE_CPU_FANOUT;
	return 0;
}

void ltqueue_parse(kv_option_call *call)
{
	korvan_option_parse(call); // stores --queue-num
	ltqueue_payload *p = static_cast<ltqueue_payload *>(call->payload);
	const uint8_t revision = (*call->blob)->revision;
	if (call->entry->id == ID_QUEUE_BALANCE) {
		if (revision == 0)
			KV_PARAM_FAIL("LTQUEUE target: --queue-balance not supported (kernel too old?)");
		ltqueue_balance(call, p);
		return;
	}
	p->queue_flags |= flag_of(call->entry->id, revision);
}

// ---- Print, save, translate -------------------------------------------------------

// A range of two or more queues; revision 0 has no range.
bool balanced(const kv_blob *blob)
{
	return blob->revision >= 1 && kv::payload<ltqueue_payload>(blob)->queues_total >= 2;
}

unsigned int last_queue(const ltqueue_payload *p) { return p->queue_num + p->queues_total - 1u; }

// The flag words each revision prints and saves after the queue (the
// translation joins them by its own rule, below).
const kv::FlagWord flags_v2[] = {
	{QUEUE_BYPASS, "bypass", "--queue-bypass", nullptr},
};
const kv::FlagWord flags_v3[] = {
	{QUEUE_BYPASS, "bypass", "--queue-bypass", nullptr},
	{QUEUE_CPU_FANOUT, "cpu-fanout", "--queue-cpu-fanout", nullptr},
};

void ltqueue_print(const void *, const kv_blob *blob, int)
{
	const ltqueue_payload *p = kv::payload<ltqueue_payload>(blob);
	if (balanced(blob))
		std::printf(" LTQUEUE balance %u:%u", p->queue_num, last_queue(p));
	else
		std::printf(" LTQUEUE num %u", p->queue_num);
	if (blob->revision == 2)
		kv::print_flag_words(p->queue_flags, flags_v2);
	else if (blob->revision >= 3)
		kv::print_flag_words(p->queue_flags, flags_v3);
}

void ltqueue_save(const void *, const kv_blob *blob)
{
	const ltqueue_payload *p = kv::payload<ltqueue_payload>(blob);
	if (balanced(blob))
		std::printf(" --queue-balance %u:%u", p->queue_num, last_queue(p));
	else
		std::printf(" --queue-num %u", p->queue_num);
	if (blob->revision == 2)
		kv::save_flag_words(p->queue_flags, flags_v2);
	else if (blob->revision >= 3)
		kv::save_flag_words(p->queue_flags, flags_v3);
}

int ltqueue_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const kv_blob *blob = params->blob;
	const ltqueue_payload *p = kv::payload<ltqueue_payload>(blob);
	if (balanced(blob))
		kv_xlate_add(xl, "queue num %u-%u ", p->queue_num, last_queue(p));
	else
		kv_xlate_add(xl, "queue num %u ", p->queue_num);
	if (blob->revision < 2)
		return 1;
	const bool bypass = p->queue_flags & QUEUE_BYPASS;
	if (bypass)
		kv_xlate_add(xl, "bypass");
	// Fan-out joins a preceding "bypass" with a comma.
	if (blob->revision >= 3 && (p->queue_flags & QUEUE_CPU_FANOUT))
		kv_xlate_add(xl, "%sfanout ", bypass ? "," : "");
	return 1;
}

// ---- Records --------------------------------------------------------------------

#define LTQUEUE_RECORD(rev, help_fn, init_fn)                                                                  \
	KV_TARGET(.name = "LTQUEUE", .revision = rev, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(ltqueue_payload), \
		  .help = help_fn, .init = init_fn, .print = ltqueue_print, .save = ltqueue_save,              \
		  .parse = ltqueue_parse, .options = ltqueue_options, .translate = ltqueue_xlate)

kv_target ltqueue_targets[] = {
	LTQUEUE_RECORD(0, ltqueue_help_v0, nullptr),
	LTQUEUE_RECORD(1, ltqueue_help_v1, ltqueue_init),
	LTQUEUE_RECORD(2, ltqueue_help_v2, ltqueue_init),
	LTQUEUE_RECORD(3, ltqueue_help_v3, ltqueue_init),
};

#undef LTQUEUE_RECORD

} // namespace

KV_PLUGIN_INIT(libkv_LTQUEUE_init) { kv::register_records(ltqueue_targets); }
