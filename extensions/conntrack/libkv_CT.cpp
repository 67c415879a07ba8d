// CT target: sets up connection tracking for the packets it sees (no
// tracking, a helper, a timeout policy, the events to report, a zone).
//
// The same plug-in registers NOTRACK twice over: as alias records that the
// kernel receives as CT blobs with tracking switched off, and as the old
// payload-less NOTRACK target of the kernel.
#include "kv_plugin.hpp"

#include <string>
#include <strings.h>

namespace {

// ---- Payloads ----------------------------------------------------------------

struct ct_payload_v0 {
	uint16_t ct_flags;
	uint16_t zone; // 0 when the zone comes from the mark
	uint32_t ct_events;
	uint32_t exp_events;
	char helper[16];
	uint8_t padding[4];
	uint64_t kernel_ref; // the kernel's; never written, not compared
};
static_assert(sizeof(ct_payload_v0) == 40);
static_assert(offsetof(ct_payload_v0, helper) == 12);
static_assert(offsetof(ct_payload_v0, kernel_ref) == 32);

// Revisions 1 and 2 add the timeout policy name.
struct ct_payload_v1 {
	uint16_t ct_flags;
	uint16_t zone;
	uint32_t ct_events;
	uint32_t exp_events;
	char helper[16];
	char timeout[32];
	uint8_t padding[4];
	uint64_t kernel_ref;
};
static_assert(sizeof(ct_payload_v1) == 72);
static_assert(offsetof(ct_payload_v1, timeout) == 28);
static_assert(offsetof(ct_payload_v1, kernel_ref) == 64);

enum : uint16_t {
	CT_NOTRACK = 0x0001,
	CT_NOTRACK_ALIAS = 0x0002, // written as NOTRACK: listed under that name
	CT_ZONE_DIR_ORIG = 0x0004,
	CT_ZONE_DIR_REPLY = 0x0008,
	CT_ZONE_MARK = 0x0010,
};

// The fields print and save read, whatever the revision.
struct ct_view {
	uint8_t revision;
	uint16_t flags;
	uint16_t zone;
	uint32_t ct_events;
	uint32_t exp_events;
	std::string helper;
	std::string timeout; // empty in revision 0
};

ct_view view_of(const kv_blob *blob)
{
	if (blob->revision == 0) {
		const ct_payload_v0 *p = kv::payload<ct_payload_v0>(blob);
		return {0, p->ct_flags, p->zone, p->ct_events, p->exp_events, kv::bounded_text(p->helper), {}};
	}
	const ct_payload_v1 *p = kv::payload<ct_payload_v1>(blob);
	return {blob->revision,
		p->ct_flags,
		p->zone,
		p->ct_events,
		p->exp_events,
		kv::bounded_text(p->helper),
		kv::bounded_text(p->timeout)};
}

// ---- Events --------------------------------------------------------------------

// Name and event number; a set event sets bit 1 << number.
struct ct_event {
	const char *name;
	unsigned int number;
};

const ct_event connection_events[] = {
	{"new", 0},       {"related", 1}, {"destroy", 2}, {"reply", 3},      {"assured", 4},
	{"protoinfo", 5}, {"helper", 6},  {"mark", 7},    {"natseqinfo", 8}, {"secmark", 9},
};
const ct_event expectation_events[] = {
	{"new", 0},
};

// The mask of a comma list; every piece (an empty one too) must name an
// event exactly.
template <size_t N> uint32_t event_mask(const char *text, const ct_event (&table)[N])
{
	uint32_t mask = 0;
	std::string list = text;
	size_t start = 0;
	for (;;) {
		size_t comma = list.find(',', start);
		std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		const ct_event *found = nullptr;
		for (const ct_event &e : table)
			if (piece == e.name)
				found = &e;
		if (found == nullptr)
			KV_PARAM_FAIL("Unknown event type \"%s\"", piece.c_str());
		mask |= 1u << found->number;
		if (comma == std::string::npos)
			return mask;
		start = comma + 1;
	}
}

// " <label> new,related", names in table order; nothing for no events.
template <size_t N> void show_events(const char *label, uint32_t mask, const ct_event (&table)[N])
{
	if (mask == 0)
		return;
	std::printf(" %s ", label);
	const char *sep = "";
	for (const ct_event &e : table) {
		if (mask & (1u << e.number)) {
			std::printf("%s%s", sep, e.name);
			sep = ",";
		}
	}
}

// ---- Option tables ----------------------------------------------------------------

enum : uint32_t {
	ID_NOTRACK = 0,
	ID_HELPER = 1,
	ID_TIMEOUT = 2,
	ID_CTEVENTS = 3,
	ID_EXPEVENTS = 4,
	ID_ZONE = 5,
	ID_ZONE_ORIG = 6,
	ID_ZONE_REPLY = 7,
};

const kv_option_entry ct_options_v0[] = {
	{.name = "notrack", .type = OPT_NONE, .id = ID_NOTRACK},
	{.name = "helper",
	 .type = OPT_STRING,
	 .id = ID_HELPER,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ct_payload_v0, helper)},
	{.name = "ctevents", .type = OPT_STRING, .id = ID_CTEVENTS},
	{.name = "expevents", .type = OPT_STRING, .id = ID_EXPEVENTS},
	{.name = "zone-orig", .type = OPT_STRING, .id = ID_ZONE_ORIG},
	{.name = "zone-reply", .type = OPT_STRING, .id = ID_ZONE_REPLY},
	{.name = "zone", .type = OPT_STRING, .id = ID_ZONE},
	{},
};

const kv_option_entry ct_options_v1[] = {
	{.name = "notrack", .type = OPT_NONE, .id = ID_NOTRACK},
	{.name = "helper",
	 .type = OPT_STRING,
	 .id = ID_HELPER,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ct_payload_v1, helper)},
	{.name = "timeout",
	 .type = OPT_STRING,
	 .id = ID_TIMEOUT,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(ct_payload_v1, timeout)},
	{.name = "ctevents", .type = OPT_STRING, .id = ID_CTEVENTS},
	{.name = "expevents", .type = OPT_STRING, .id = ID_EXPEVENTS},
	{.name = "zone-orig", .type = OPT_STRING, .id = ID_ZONE_ORIG},
	{.name = "zone-reply", .type = OPT_STRING, .id = ID_ZONE_REPLY},
	{.name = "zone", .type = OPT_STRING, .id = ID_ZONE},
	{},
};

// ---- Help ------------------------------------------------------------------------

#define CT_HELP_HEAD                               \
	"CT target options:\n"                     \
	" --notrack\t\t\tDon't track connection\n" \
	" --helper name\t\t\tUse conntrack helper 'name' for connection\n"
#define CT_HELP_TAIL                                                                                \
	" --ctevents event[,event...]\tGenerate specified conntrack events for connection\n"        \
	" --expevents event[,event...]\tGenerate specified expectation events for connection\n"     \
	" --zone {ID|mark}\t\tAssign/Lookup connection in zone ID/packet ltmark\n"                  \
	" --zone-orig {ID|mark}\t\tSame as 'zone' option, but only applies to ORIGINAL direction\n" \
	" --zone-reply {ID|mark} \tSame as 'zone' option, but only applies to REPLY direction\n"

void ct_help_v0() { std::printf(CT_HELP_HEAD CT_HELP_TAIL); }
void ct_help_v1()
{
	std::printf(CT_HELP_HEAD " --timeout name \t\tUse timeout policy 'name' for connection\n" CT_HELP_TAIL);
}

// ---- Parse -----------------------------------------------------------------------

// The flags, zone and event words sit at the same offsets in every revision.
static_assert(offsetof(ct_payload_v0, zone) == offsetof(ct_payload_v1, zone));
static_assert(offsetof(ct_payload_v0, exp_events) == offsetof(ct_payload_v1, exp_events));

void parse_zone(kv_option_call *call, ct_payload_v0 *p)
{
	if (call->entry->id == ID_ZONE_ORIG)
		p->ct_flags |= CT_ZONE_DIR_ORIG;
	else if (call->entry->id == ID_ZONE_REPLY)
		p->ct_flags |= CT_ZONE_DIR_REPLY;
	p->zone = 0;
	if (strcasecmp(call->arg, "mark") == 0) {
		p->ct_flags |= CT_ZONE_MARK;
		return;
	}
	uint64_t zone;
	if (!korvan_strtoul(call->arg, nullptr, &zone, 0, UINT16_MAX))
		KV_PARAM_FAIL("Cannot parse %s as a zone ID\n", call->arg);
	p->zone = static_cast<uint16_t>(zone);
}

// One parse for every revision: the timeout, the only field that differs,
// is stored by the host.
void ct_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	ct_payload_v0 *p = static_cast<ct_payload_v0 *>(call->payload);
	switch (call->entry->id) {
	case ID_NOTRACK:
		p->ct_flags |= CT_NOTRACK;
		break;
	case ID_CTEVENTS:
		p->ct_events = event_mask(call->arg, connection_events);
		break;
	case ID_EXPEVENTS:
		p->exp_events = event_mask(call->arg, expectation_events);
		break;
	case ID_ZONE:
	case ID_ZONE_ORIG:
	case ID_ZONE_REPLY:
		parse_zone(call, p);
		break;
	}
}

// ---- Print and save ----------------------------------------------------------------

// The words of one listing form: print names options bare, save with "--".
struct ct_words {
	const char *notrack, *helper, *timeout, *ctevents, *expevents, *zone;
	// Save must read back to the same flags: it writes a zone whose
	// direction bits alone are set (zone 0), and both directions as the
	// two options; print shows such zones as the plain zone or not at all.
	bool every_zone_bit;
};
constexpr ct_words print_words = {"notrack", "helper", "timeout", "ctevents", "expevents", "zone", false};
constexpr ct_words save_words = {"--notrack", "--helper", "--timeout", "--ctevents", "--expevents", "--zone", true};

void show_zone(const ct_view &ct, const ct_words &w)
{
	const uint16_t dir = ct.flags & (CT_ZONE_DIR_ORIG | CT_ZONE_DIR_REPLY);
	if (ct.zone == 0 && !(ct.flags & CT_ZONE_MARK) && !(w.every_zone_bit && dir != 0))
		return;
	char value[8];
	if (ct.flags & CT_ZONE_MARK)
		std::snprintf(value, sizeof value, "mark");
	else
		std::snprintf(value, sizeof value, "%u", ct.zone);
	if (dir == (CT_ZONE_DIR_ORIG | CT_ZONE_DIR_REPLY) && w.every_zone_bit)
		std::printf(" %s-orig %s %s-reply %s", w.zone, value, w.zone, value);
	else
		std::printf(" %s%s %s", w.zone,
			    dir == CT_ZONE_DIR_ORIG    ? "-orig"
			    : dir == CT_ZONE_DIR_REPLY ? "-reply"
						       : "",
			    value);
}

void show_options(const ct_view &ct, const ct_words &w)
{
	if (ct.flags & CT_NOTRACK)
		std::printf(" %s", w.notrack);
	if (!ct.helper.empty())
		std::printf(" %s %s", w.helper, ct.helper.c_str());
	if (ct.revision >= 1 && !ct.timeout.empty())
		std::printf(" %s %s", w.timeout, ct.timeout.c_str());
	show_events(w.ctevents, ct.ct_events, connection_events);
	show_events(w.expevents, ct.exp_events, expectation_events);
	show_zone(ct, w);
}

void ct_print(const void *, const kv_blob *blob, int)
{
	ct_view ct = view_of(blob);
	if (ct.revision >= 1 && (ct.flags & CT_NOTRACK_ALIAS)) {
		std::printf(" NOTRACK");
		return;
	}
	std::printf(" CT");
	show_options(ct, print_words);
}

// A rule written as NOTRACK has nothing to say after its name.
void ct_save(const void *, const kv_blob *blob)
{
	ct_view ct = view_of(blob);
	if (ct.flags & CT_NOTRACK_ALIAS)
		return;
	show_options(ct, save_words);
}

// Only "no tracking" has a translation; helpers, zones and events do not.
int ct_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	if (!(kv::payload<ct_payload_v1>(params->blob)->ct_flags & CT_NOTRACK))
		return 0;
	kv_xlate_add(xl, "notrack");
	return 1;
}

const char *ct_alias(const kv_blob *blob)
{
	return kv::payload<ct_payload_v1>(blob)->ct_flags & CT_NOTRACK_ALIAS ? "NOTRACK" : "CT";
}

// ---- NOTRACK alias records ------------------------------------------------------

void notrack_init(kv_blob *blob) { kv::payload<ct_payload_v0>(blob)->ct_flags = CT_NOTRACK; }
void notrack_alias_init(kv_blob *blob) { kv::payload<ct_payload_v0>(blob)->ct_flags = CT_NOTRACK | CT_NOTRACK_ALIAS; }

// ---- Records ------------------------------------------------------------------------

kv_target ct_targets[] = {
	KV_TARGET(.name = "CT", .revision = 0, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD_UNTIL(ct_payload_v0, kernel_ref),
		  .help = ct_help_v0, .print = ct_print, .save = ct_save, .parse = ct_parse, .options = ct_options_v0),
	KV_TARGET(.name = "CT", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD_UNTIL(ct_payload_v1, kernel_ref),
		  .help = ct_help_v1, .print = ct_print, .save = ct_save, .parse = ct_parse, .options = ct_options_v1),
	KV_TARGET(.name = "CT", .revision = 2, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD_UNTIL(ct_payload_v1, kernel_ref),
		  .help = ct_help_v1, .print = ct_print, .save = ct_save, .alias = ct_alias, .parse = ct_parse,
		  .options = ct_options_v1, .translate = ct_xlate),
	KV_TARGET(.name = "NOTRACK", .kernel_name = "CT", .revision = 0, .family = KV_FAMILY_UNSPEC,
		  KV_PAYLOAD_UNTIL(ct_payload_v0, kernel_ref), .init = notrack_init),
	KV_TARGET(.name = "NOTRACK", .kernel_name = "CT", .revision = 1, .family = KV_FAMILY_UNSPEC,
		  KV_PAYLOAD_UNTIL(ct_payload_v1, kernel_ref), .init = notrack_init),
	// Rules of this record list under its name; it prints through CT's
	// print (" NOTRACK") so that a listing shows more than the bare name.
	KV_TARGET(.name = "NOTRACK", .kernel_name = "CT", .revision = 2, .record_flags = KV_RECORD_ALIAS,
		  .family = KV_FAMILY_UNSPEC, KV_PAYLOAD_UNTIL(ct_payload_v1, kernel_ref), .init = notrack_alias_init,
		  .print = ct_print, .save = ct_save, .translate = ct_xlate),
	// The kernel's own NOTRACK target: no payload, no callbacks.
	KV_TARGET(.name = "NOTRACK", .revision = 0, .family = KV_FAMILY_UNSPEC),
};

} // namespace

KV_PLUGIN_INIT(libkv_CT_init) { kv::register_records(ct_targets); }
