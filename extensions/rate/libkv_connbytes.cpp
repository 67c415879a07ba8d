// connbytes match: the packets, bytes or average packet size counted so far
// for the packet's connection, in one direction or both, lies inside (or,
// negated, outside) a range.
#include "kv_plugin.hpp"

#include <cstring>
#include <utility>

namespace {

struct connbytes_payload {
	uint64_t count_from; // a negated range is stored with its bounds exchanged
	uint64_t count_to;
	uint8_t what;
	uint8_t direction;
	uint8_t padding[6];
};
static_assert(sizeof(connbytes_payload) == 24);
static_assert(offsetof(connbytes_payload, what) == 16);
static_assert(offsetof(connbytes_payload, direction) == 17);

constexpr uint64_t OPEN_END = UINT64_MAX;

enum : uint32_t { ID_CONNBYTES = 0, ID_DIR = 1, ID_MODE = 2 };

const kv_option_entry connbytes_options[] = {
	{.name = "connbytes", .type = OPT_UINT64_RANGE, .id = ID_CONNBYTES, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{.name = "connbytes-dir", .type = OPT_STRING, .id = ID_DIR, .flags = OPTF_MANDATORY},
	{.name = "connbytes-mode", .type = OPT_STRING, .id = ID_MODE, .flags = OPTF_MANDATORY},
	{},
};

// A payload code with its word in options, listings and translations; the
// table index is the code.
struct code_words {
	const char *word;  // option argument, print and save
	const char *xlate; // after "ct ", with its blank; "" writes nothing
};
const code_words directions[] = {{"original", "original "}, {"reply", "reply "}, {"both", ""}};
const code_words modes[] = {{"packets", "packets "}, {"bytes", "bytes "}, {"avgpkt", "avgpkt "}};

template <size_t N> const code_words *words_of(uint8_t code, const code_words (&table)[N])
{
	return code < N ? &table[code] : nullptr;
}

template <size_t N> uint8_t code_of(const char *word, const code_words (&table)[N], const char *unknown_format)
{
	for (size_t i = 0; i < N; ++i)
		if (std::strcmp(word, table[i].word) == 0)
			return static_cast<uint8_t>(i);
	KV_PARAM_FAIL(unknown_format, word);
}

void connbytes_help()
{
	std::printf("connbytes match options:\n"
		    " [!] --connbytes from:[to]\n"
		    "     --connbytes-dir [original, reply, both]\n"
		    "     --connbytes-mode [packets, bytes, avgpkt]\n");
}

void connbytes_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	connbytes_payload *p = static_cast<connbytes_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_CONNBYTES: {
		const uint64_t from = call->value.u64_range[0];
		const uint64_t to = call->value_count == 2 ? call->value.u64_range[1] : OPEN_END;
		if (from > to)
			KV_PARAM_FAIL("%llu should be less than %llu", static_cast<unsigned long long>(from),
				      static_cast<unsigned long long>(to));
		// Negation exchanges the bounds; equal bounds stay a range of one
		// value, so "not this one value" has no payload and is refused.
		if (call->invert && from == to)
			KV_PARAM_FAIL(
				"connbytes: cannot negate the single value %llu; give a range of two different bounds",
				static_cast<unsigned long long>(from));
		p->count_from = call->invert ? to : from;
		p->count_to = call->invert ? from : to;
		break;
	}
	case ID_DIR:
		p->direction = code_of(call->arg, directions, "Unknown --connbytes-dir `%s'");
		break;
	case ID_MODE:
		p->what = code_of(call->arg, modes, "Unknown --connbytes-mode `%s'");
		break;
	}
}

// Print and save differ only in the option words.
struct listing_words {
	const char *prefix; // before "connbytes"
	const char *mode;
	const char *direction;
};

void show(const connbytes_payload *p, const listing_words &w)
{
	uint64_t lo = p->count_from, hi = p->count_to;
	if (hi < lo) {
		std::printf(" !");
		std::swap(lo, hi);
	}
	std::printf(" %sconnbytes %llu", w.prefix, static_cast<unsigned long long>(lo));
	// An open end is left out; every other upper bound is written, 0 too,
	// since "0" alone reads back as 0 to the open end.
	if (hi != OPEN_END)
		std::printf(":%llu", static_cast<unsigned long long>(hi));
	const code_words *mode = words_of(p->what, modes);
	const code_words *dir = words_of(p->direction, directions);
	std::printf(" %s %s", w.mode, mode ? mode->word : "unknown");
	std::printf(" %s %s", w.direction, dir ? dir->word : "unknown");
}

void connbytes_print(const void *, const kv_blob *blob, int)
{
	show(kv::payload<connbytes_payload>(blob), {"", "connbytes mode", "connbytes direction"});
}

void connbytes_save(const void *, const kv_blob *blob)
{
	show(kv::payload<connbytes_payload>(blob), {"--", "--connbytes-mode", "--connbytes-dir"});
}

int connbytes_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const connbytes_payload *p = kv::payload<connbytes_payload>(params->blob);
	const code_words *dir = words_of(p->direction, directions);
	const code_words *mode = words_of(p->what, modes);
	if (dir == nullptr || mode == nullptr)
		return 0;
	kv_xlate_add(xl, "ct %s%s", dir->xlate, mode->xlate);
	const unsigned long long from = p->count_from, to = p->count_to;
	if (from > to) {
		if (from == OPEN_END)
			kv_xlate_add(xl, "%s %llu", "lt", to);
		else
			kv_xlate_add(xl, "%s%llu-%llu", "!= ", to, from);
	} else if (from == to) {
		kv_xlate_add(xl, "%llu", from);
	} else if (to == OPEN_END) {
		kv_xlate_add(xl, "%s %llu", "ge", from);
	} else {
		kv_xlate_add(xl, "%s%llu-%llu", "", from, to);
	}
	return 1;
}

kv_match connbytes_match =
	KV_MATCH(.name = "connbytes", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(connbytes_payload), .help = connbytes_help,
		 .print = connbytes_print, .save = connbytes_save, .parse = connbytes_parse,
		 .options = connbytes_options, .translate = connbytes_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_connbytes_init) { kv::register_records(connbytes_match); }
