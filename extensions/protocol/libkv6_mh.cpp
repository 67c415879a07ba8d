// mh match (IPv6): the mobility header's type, as a range, by name or number.
#include "proto_match.hpp"

namespace {

// The static_assert below pins the payload at 8 bytes. The type range is inclusive at both ends.
struct mh_payload {
	uint8_t type_min;
	uint8_t type_max;
	uint8_t invflags;
	uint8_t padding[5];
};
static_assert(sizeof(mh_payload) == 8);

// There is only one invert bit, so INV_KNOWN equals it. Any other set bit is shown as unknown when
// listing.
enum : uint8_t { INV_TYPE = 0x01, INV_KNOWN = 0x01 };

enum : uint32_t { ID_TYPE = 0 };

struct mh_type_name {
	const char *name;
	uint8_t type;
};
// A type's first name is the one listed.
const mh_type_name mh_types[] = {
	{"binding-refresh-request", 0},
	{"brr", 0},
	{"home-test-init", 1},
	{"hoti", 1},
	{"careof-test-init", 2},
	{"coti", 2},
	{"home-test", 3},
	{"hot", 3},
	{"careof-test", 4},
	{"cot", 4},
	{"binding-update", 5},
	{"bu", 5},
	{"binding-acknowledgement", 6},
	{"ba", 6},
	{"binding-error", 7},
	{"be", 7},
};

const kv_option_entry mh_options[] = {
	{.name = "mh-type", .type = OPT_STRING, .id = ID_TYPE, .flags = OPTF_INVERT},
	{},
};

void mh_help()
{
	std::printf("mh match options:\n"
		    "[!] --mh-type type[:type]\tmatch mh type\n"
		    "Valid MH types:");
	// Each type's first name starts a new line and its aliases follow in parentheses, such as
	// "binding-refresh-request (brr)". This relies on a type's names being adjacent in the table.
	for (size_t i = 0; i < std::size(mh_types); ++i)
		std::printf(i > 0 && mh_types[i].type == mh_types[i - 1].type ? " (%s)" : "\n%s", mh_types[i].name);
	std::printf("\n");
}

// Starting type_max at 255 makes an unset range cover all types.
void mh_init(kv_blob *blob) { kv::payload<mh_payload>(blob)->type_max = 255; }

// The first name that begins with the word, unless a later one is the word
// itself ("home-test" is not "home-test-init"); else a number 0..255.
uint8_t mh_type(const std::string &word)
{
	const mh_type_name *match = nullptr;
	// An empty word skips the name search and goes straight to the number parse.
	if (!word.empty()) {
		for (const mh_type_name &t : mh_types) {
			// Names are compared case-insensitively over the word's length only. For example,
			// "home-test" first matches "home-test-init" (type 1); the exact "home-test" (type 3)
			// then replaces it and ends the search.
			if (strncasecmp(t.name, word.c_str(), word.size()) != 0)
				continue;
			if (match == nullptr || t.name[word.size()] == '\0') {
				match = &t;
				if (t.name[word.size()] == '\0')
					break;
			}
		}
	}
	if (match)
		return match->type;
	uint32_t number;
	// If the word is not a name, it must parse as a number between 0 and UINT8_MAX, or the option
	// fails.
	if (!korvan_strtoui(word.c_str(), nullptr, &number, 0, UINT8_MAX))
		KV_PARAM_FAIL("Invalid MH type `%s'\n", word.c_str());
	return static_cast<uint8_t>(number);
}

void mh_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	mh_payload *p = static_cast<mh_payload *>(call->payload);
	std::string text = call->arg;
	size_t colon = text.find(':');
	// Without a colon, the single type becomes both ends. With one, an empty side defaults to 0 or
	// 255, so ":" alone means 0..255 and "ba:" means 6..255.
	if (colon == std::string::npos) {
		p->type_min = p->type_max = mh_type(text);
	} else {
		std::string low = text.substr(0, colon), high = text.substr(colon + 1);
		p->type_min = low.empty() ? 0 : mh_type(low);
		p->type_max = high.empty() ? 255 : mh_type(high);
		// The range is checked only after both ends resolve, so "be:bu" (7..5) fails.
		if (p->type_max < p->type_min)
			KV_PARAM_FAIL("Invalid MH type range (min > max)");
	}
	if (call->invert)
		p->invflags |= INV_TYPE;
}

// Prints the first name listed for the type unless numeric is set. It falls back to the number
// when no name has that type.
void print_mh_type(uint8_t type, int numeric)
{
	if (!numeric)
		for (const mh_type_name &t : mh_types)
			if (t.type == type) {
				std::printf("%s", t.name);
				return;
			}
	std::printf("%u", type);
}

bool type_listed(const mh_payload *p)
{
	return kv_proto::range_listed(p->type_min, p->type_max, 255, p->invflags & INV_TYPE);
}

void mh_print(const void *, const kv_blob *blob, int numeric)
{
	const mh_payload *p = kv::payload<mh_payload>(blob);
	std::printf(" mh");
	// The range is listed only when the shared helper reports it; otherwise "mh" stands alone.
	if (type_listed(p)) {
		std::printf(" %s", kv::print_bang(p->invflags & INV_TYPE));
		print_mh_type(p->type_min, numeric);
		if (p->type_min != p->type_max) {
			std::printf(":");
			print_mh_type(p->type_max, numeric);
		}
	}
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void mh_save(const void *, const kv_blob *blob)
{
	const mh_payload *p = kv::payload<mh_payload>(blob);
	if (type_listed(p))
		std::printf("%s --mh-type %s", kv::save_bang(p->invflags & INV_TYPE),
			    kv::range_text(p->type_min, p->type_max, ':').c_str());
}

int mh_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const mh_payload *p = kv::payload<mh_payload>(params->blob);
	if (type_listed(p))
		kv_xlate_add(xl, "mh type %s%s", kv::xlate_neq(p->invflags & INV_TYPE),
			     kv::range_text(p->type_min, p->type_max, '-').c_str());
	// Always returns 1. With no type listed, nothing is added to the buffer.
	return 1;
}

kv_match mh_match =
	KV_MATCH(.name = "mh", .family = KV_FAMILY_IPV6, KV_PAYLOAD(mh_payload), .help = mh_help, .init = mh_init,
		 .print = mh_print, .save = mh_save, .parse = mh_parse, .options = mh_options, .translate = mh_xlate);

} // namespace

KV_PLUGIN_INIT(libkv6_mh_init) { kv::register_records(mh_match); }
