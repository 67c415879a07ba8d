// REJECT target (IPv4): drops the packet and answers with an ICMP error or
// a TCP reset of the chosen type.  The stored type is a slot of the reject
// table; a leading part of a name or alias selects the first slot that has it.
#include "kv_plugin.hpp"

#include <cstring>
#include <iterator>
#include <strings.h>

namespace {

struct reject_payload {
	uint32_t reject_type; // slot of reject_types
	uint8_t padding[4];
};
static_assert(sizeof(reject_payload) == 8);

struct reject_type {
	const char *name;
	const char *alias;
	const char *description; // in the help text
	const char *xlate;       // the successor language's name
};

constexpr uint32_t REJECT_PORT_UNREACHABLE = 3; // the default
constexpr uint32_t REJECT_TCP_RESET = 7;

// Slot 4 is empty: no name, never chosen.
const reject_type reject_types[] = {
	{"icmp-net-unreachable", "net-unreach", "ICMP network unreachable", "net-unreachable"},
	{"icmp-host-unreachable", "host-unreach", "ICMP host unreachable", "host-unreachable"},
	{"icmp-proto-unreachable", "proto-unreach", "ICMP protocol unreachable", "prot-unreachable"},
	{"icmp-port-unreachable", "port-unreach", "ICMP port unreachable (default)", "port-unreachable"},
	{},
	{"icmp-net-prohibited", "net-prohib", "ICMP network prohibited", "net-prohibited"},
	{"icmp-host-prohibited", "host-prohib", "ICMP host prohibited", "host-prohibited"},
	{"tcp-reset", "tcp-rst", "TCP RST packet", "tcp reset"},
	{"icmp-admin-prohibited", "admin-prohib", "ICMP administratively prohibited (*)", "admin-prohibited"},
};

// Null for a stored type that no parse writes.
const reject_type *type_of(uint32_t slot)
{
	return slot < std::size(reject_types) && reject_types[slot].name ? &reject_types[slot] : nullptr;
}

enum : uint32_t { ID_REJECT_WITH = 0 };

const kv_option_entry reject_options[] = {
	{.name = "reject-with", .type = OPT_STRING, .id = ID_REJECT_WITH},
	{},
};

void reject_help()
{
	std::printf("REJECT target options:\n"
		    "--reject-with type              drop input packet and send back\n"
		    "                                a reply packet according to type:\n");
	std::printf("Valid reject types:\n");
	for (const reject_type &t : reject_types) {
		if (t.name == nullptr)
			continue;
		std::printf("    %-25s\t%s\n", t.name, t.description);
		std::printf("    %-25s\talias\n", t.alias);
	}
	std::printf("\n");
	std::printf("(*) See man page or read the INCOMPATIBILITES file for compatibility issues.\n");
}

void reject_init(kv_blob *blob) { kv::payload<reject_payload>(blob)->reject_type = REJECT_PORT_UNREACHABLE; }

// word is a leading part of text, case ignored.
bool leads(const char *text, const char *word) { return strncasecmp(text, word, std::strlen(word)) == 0; }

void reject_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	const char *word = call->arg;
	// An empty word is a leading part of every name: it names no type.
	if (*word != '\0') {
		for (uint32_t slot = 0; slot < std::size(reject_types); ++slot) {
			const reject_type &t = reject_types[slot];
			if (t.name && (leads(t.name, word) || leads(t.alias, word))) {
				static_cast<reject_payload *>(call->payload)->reject_type = slot;
				return;
			}
		}
		if (leads("echo-reply", word) || leads("echoreply", word))
			std::fprintf(stderr, "--reject-with echo-reply no longer supported\n");
	}
	KV_PARAM_FAIL("unknown reject type \"%s\"", word);
}

// A stored type without a name is written as its number, which does not
// read back as some other type.
void reject_print(const void *, const kv_blob *blob, int)
{
	const uint32_t slot = kv::payload<reject_payload>(blob)->reject_type;
	if (const reject_type *t = type_of(slot))
		std::printf(" reject-with %s", t->name);
	else
		std::printf(" reject-with %u", slot);
}

void reject_save(const void *, const kv_blob *blob)
{
	const uint32_t slot = kv::payload<reject_payload>(blob)->reject_type;
	if (const reject_type *t = type_of(slot))
		std::printf(" --reject-with %s", t->name);
	else
		std::printf(" --reject-with %u", slot);
}

int reject_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const uint32_t slot = kv::payload<reject_payload>(params->blob)->reject_type;
	const reject_type *t = type_of(slot);
	if (t == nullptr)
		return 0;
	if (slot == REJECT_PORT_UNREACHABLE)
		kv_xlate_add(xl, "reject");
	else if (slot == REJECT_TCP_RESET)
		kv_xlate_add(xl, "reject with %s", t->xlate);
	else
		kv_xlate_add(xl, "reject with icmp type %s", t->xlate);
	return 1;
}

kv_target reject_target =
	KV_TARGET(.name = "REJECT", .revision = 0, .family = KV_FAMILY_IPV4, KV_PAYLOAD(reject_payload),
		  .help = reject_help, .init = reject_init, .print = reject_print, .save = reject_save,
		  .parse = reject_parse, .options = reject_options, .translate = reject_xlate);

} // namespace

KV_PLUGIN_INIT(libkv4_REJECT_init) { kv::register_records(reject_target); }
