// addrtype match: the source and/or destination address has one of a set of
// routing address types, optionally judged against the packet's incoming or
// outgoing device only (revision 1).
//
// Both revisions share the type table, the list parse and the output; they
// differ in how negation is stored, so the output works on one view of both.
#include "kv_plugin.hpp"

namespace {

// ---- Payloads ----------------------------------------------------------------

struct addrtype_payload_v0 {
	uint16_t source; // type masks, bit = 1 << table index
	uint16_t dest;
	uint32_t invert_source; // 1 = negated
	uint32_t invert_dest;
	uint8_t padding[4];
};
static_assert(sizeof(addrtype_payload_v0) == 16);
static_assert(offsetof(addrtype_payload_v0, invert_dest) == 8);

enum : uint32_t {
	ADDRTYPE_INVERT_SOURCE = 0x1,
	ADDRTYPE_INVERT_DEST = 0x2,
	ADDRTYPE_LIMIT_IFACE_IN = 0x4,
	ADDRTYPE_LIMIT_IFACE_OUT = 0x8,
};

struct addrtype_payload_v1 {
	uint16_t source;
	uint16_t dest;
	uint32_t flags; // ADDRTYPE_*
};
static_assert(sizeof(addrtype_payload_v1) == 8);

// ---- Address types ---------------------------------------------------------------

struct address_type {
	const char *name;  // parse and print
	const char *xlate; // null: the successor language has no such type
};

// Index i is the type of bit 1 << i.
const address_type address_types[] = {
	{"UNSPEC", "unspec"},       {"UNICAST", "unicast"},
	{"LOCAL", "local"},         {"BROADCAST", "broadcast"},
	{"ANYCAST", "anycast"},     {"MULTICAST", "multicast"},
	{"BLACKHOLE", "blackhole"}, {"UNREACHABLE", "unreachable"},
	{"PROHIBIT", "prohibit"},   {"THROW", nullptr},
	{"NAT", nullptr},           {"XRESOLVE", nullptr},
};
constexpr size_t TYPE_COUNT = sizeof address_types / sizeof address_types[0];

// The bit of the first type name that `token` (of `length` characters) is a
// prefix of, case ignored; 0 when none is.
uint16_t type_bit(const char *token, size_t length)
{
	if (length == 0)
		return 0;
	for (size_t i = 0; i < TYPE_COUNT; ++i)
		if (std::strlen(address_types[i].name) >= length &&
		    strncasecmp(address_types[i].name, token, length) == 0)
			return static_cast<uint16_t>(1u << i);
	return 0;
}

// A comma list of type names (or prefixes) into a mask.  An item that is
// followed by a comma is reported with the rest of the list from its start,
// the last item alone in double quotes.
uint16_t parse_type_list(const char *text)
{
	uint16_t mask = 0;
	const char *item = text;
	for (;;) {
		const char *comma = std::strchr(item, ',');
		if (comma == nullptr) {
			uint16_t bit = type_bit(item, std::strlen(item));
			if (bit == 0)
				KV_PARAM_FAIL("addrtype: bad type \"%s\"", item);
			return mask | bit;
		}
		uint16_t bit = type_bit(item, static_cast<size_t>(comma - item));
		if (bit == 0)
			KV_PARAM_FAIL("addrtype: bad type `%s'", item);
		mask |= bit;
		item = comma + 1;
	}
}

// Upper-case names of the set bits in table order, joined by ",".
std::string type_list(uint16_t mask)
{
	std::string text;
	for (size_t i = 0; i < TYPE_COUNT; ++i) {
		if (!(mask & (1u << i)))
			continue;
		if (!text.empty())
			text += ",";
		text += address_types[i].name;
	}
	return text;
}

// ---- Options and help ---------------------------------------------------------------

enum : uint32_t { ID_SRC_TYPE = 0, ID_DST_TYPE = 1, ID_LIMIT_IN = 2, ID_LIMIT_OUT = 3 };

const kv_option_entry addrtype_options_v0[] = {
	{.name = "src-type", .type = OPT_STRING, .id = ID_SRC_TYPE, .flags = OPTF_INVERT},
	{.name = "dst-type", .type = OPT_STRING, .id = ID_DST_TYPE, .flags = OPTF_INVERT},
	{},
};

const kv_option_entry addrtype_options_v1[] = {
	{.name = "src-type", .type = OPT_STRING, .id = ID_SRC_TYPE, .flags = OPTF_INVERT},
	{.name = "dst-type", .type = OPT_STRING, .id = ID_DST_TYPE, .flags = OPTF_INVERT},
	{.name = "limit-iface-in", .type = OPT_NONE, .id = ID_LIMIT_IN, .excludes = kv::seen_bit(ID_LIMIT_OUT)},
	{.name = "limit-iface-out", .type = OPT_NONE, .id = ID_LIMIT_OUT, .excludes = kv::seen_bit(ID_LIMIT_IN)},
	{},
};

void print_valid_types()
{
	for (const address_type &t : address_types)
		std::printf("                                %s\n", t.name);
}

void addrtype_help_v0()
{
	std::puts("Address type match options:\n"
		  " [!] --src-type type[,...]      Match source address type\n"
		  " [!] --dst-type type[,...]      Match destination address type\n"
		  "\n"
		  "Valid types:           ");
	print_valid_types();
}

void addrtype_help_v1()
{
	std::puts("Address type match options:\n"
		  " [!] --src-type type[,...]      Match source address type\n"
		  " [!] --dst-type type[,...]      Match destination address type\n"
		  "     --limit-iface-in           Match only on the packet's incoming device\n"
		  "     --limit-iface-out          Match only on the packet's outgoing device\n"
		  "\n"
		  "Valid types:           ");
	print_valid_types();
}

// ---- Parse and final check -------------------------------------------------------------

void addrtype_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<addrtype_payload_v0 *>(call->payload);
	if (call->entry->id == ID_SRC_TYPE) {
		p->source |= parse_type_list(call->arg);
		if (call->invert)
			p->invert_source = 1;
	} else {
		p->dest |= parse_type_list(call->arg);
		if (call->invert)
			p->invert_dest = 1;
	}
}

void addrtype_parse_v1(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<addrtype_payload_v1 *>(call->payload);
	switch (call->entry->id) {
	case ID_SRC_TYPE:
		p->source |= parse_type_list(call->arg);
		if (call->invert)
			p->flags |= ADDRTYPE_INVERT_SOURCE;
		break;
	case ID_DST_TYPE:
		p->dest |= parse_type_list(call->arg);
		if (call->invert)
			p->flags |= ADDRTYPE_INVERT_DEST;
		break;
	case ID_LIMIT_IN:
		p->flags |= ADDRTYPE_LIMIT_IFACE_IN;
		break;
	case ID_LIMIT_OUT:
		p->flags |= ADDRTYPE_LIMIT_IFACE_OUT;
		break;
	}
}

void addrtype_check(kv_final_check_call *call)
{
	if (!(call->seen & kv::seen_bits(ID_SRC_TYPE, ID_DST_TYPE)))
		KV_PARAM_FAIL("addrtype: you must specify --src-type or --dst-type");
}

// ---- Output ------------------------------------------------------------------------------

// Both revisions as revision 1 sees them (revision 0 has no device limits).
addrtype_payload_v1 view_of(const kv_blob *blob)
{
	if (blob->revision != 0)
		return *kv::payload<addrtype_payload_v1>(blob);
	const auto *p = kv::payload<addrtype_payload_v0>(blob);
	addrtype_payload_v1 v{p->source, p->dest, 0};
	if (p->invert_source)
		v.flags |= ADDRTYPE_INVERT_SOURCE;
	if (p->invert_dest)
		v.flags |= ADDRTYPE_INVERT_DEST;
	return v;
}

// One side of the test: its mask, negation bit and the words of each form.
struct side {
	uint16_t addrtype_payload_v1::*mask;
	uint32_t invert;
	const char *print; // then "!" and the list
	const char *save;  // after the negation, then the list
	const char *xlate; // after "fib "
};
const side sides[] = {
	{&addrtype_payload_v1::source, ADDRTYPE_INVERT_SOURCE, " src-type ", " --src-type ", "saddr "},
	{&addrtype_payload_v1::dest, ADDRTYPE_INVERT_DEST, " dst-type ", " --dst-type ", "daddr "},
};

const kv::FlagWord limit_words[] = {
	{ADDRTYPE_LIMIT_IFACE_IN, "limit-in", "--limit-iface-in", ". iif "},
	{ADDRTYPE_LIMIT_IFACE_OUT, "limit-out", "--limit-iface-out", ". oif "},
};

void addrtype_print(const void *, const kv_blob *blob, int)
{
	const addrtype_payload_v1 v = view_of(blob);
	std::printf(" ADDRTYPE match");
	for (const side &s : sides)
		if (v.*s.mask != 0)
			std::printf("%s%s%s", s.print, kv::print_bang(v.flags & s.invert),
				    type_list(v.*s.mask).c_str());
	kv::print_flag_words(v.flags, limit_words);
}

void addrtype_save(const void *, const kv_blob *blob)
{
	const addrtype_payload_v1 v = view_of(blob);
	for (const side &s : sides)
		if (v.*s.mask != 0)
			std::printf("%s%s%s", kv::save_bang(v.flags & s.invert), s.save, type_list(v.*s.mask).c_str());
	kv::save_flag_words(v.flags, limit_words);
}

// "fib saddr . iif type != { local, unicast }" for each side that is tested,
// joined by a blank (both tests must hold).  A mask with a type the successor
// language cannot name is no translation at all: leaving the type out would
// match other addresses than the rule does.
int addrtype_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const addrtype_payload_v1 v = view_of(params->blob);
	for (const side &s : sides)
		for (size_t i = 0; i < 16; ++i)
			if ((v.*s.mask & (1u << i)) && (i >= TYPE_COUNT || address_types[i].xlate == nullptr))
				return 0;

	const char *limit = "";
	for (const kv::FlagWord &w : limit_words)
		if (v.flags & w.flag) {
			limit = w.xlate;
			break; // the incoming device wins, as in the kernel
		}

	const char *part_sep = "";
	for (const side &s : sides) {
		const uint16_t mask = v.*s.mask;
		if (mask == 0)
			continue;
		const bool braces = (mask & (mask - 1)) != 0;
		kv_xlate_add(xl, "%sfib %s%stype %s%s", part_sep, s.xlate, limit, kv::xlate_neq(v.flags & s.invert),
			     braces ? "{ " : "");
		const char *sep = "";
		for (size_t i = 0; i < TYPE_COUNT; ++i) {
			if (mask & (1u << i)) {
				kv_xlate_add(xl, "%s%s", sep, address_types[i].xlate);
				sep = ", ";
			}
		}
		if (braces)
			kv_xlate_add(xl, " }");
		part_sep = " ";
	}
	return 1;
}

// ---- Records ----------------------------------------------------------------------------

kv_match addrtype_matches[] = {
	KV_MATCH(.name = "addrtype", .revision = 0, .family = KV_FAMILY_IPV4, KV_PAYLOAD(addrtype_payload_v0),
		 .help = addrtype_help_v0, .print = addrtype_print, .save = addrtype_save, .parse = addrtype_parse_v0,
		 .final_check = addrtype_check, .options = addrtype_options_v0),
	KV_MATCH(.name = "addrtype", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(addrtype_payload_v1),
		 .help = addrtype_help_v1, .print = addrtype_print, .save = addrtype_save, .parse = addrtype_parse_v1,
		 .final_check = addrtype_check, .options = addrtype_options_v1, .translate = addrtype_xlate),
};

} // namespace

KV_PLUGIN_INIT(libkv_addrtype_init) { kv::register_records(addrtype_matches); }
