/*
 * libkv_socket - the socket match: whether an open local socket matches the
 * packet.  Revision 0 (IPv4) has no payload and no options; revisions 1 to 3
 * each add one flag.
 */
#include "kv_plugin.hpp"

#include <cstddef>
#include <cstdio>

namespace {

/* Kernel payload of socket revisions 1 to 3. */
struct socket_payload {
	// Bit n is set by the option whose id is n; the revision's option table decides which bits can
	// ever be set.
	uint8_t flags; /* SOCKET_* */
	uint8_t padding[7];
};
static_assert(sizeof(socket_payload) == 8, "socket payload is 8 bytes");

// Each value equals 1 << its option's id (0x1 = 1<<0, 0x2 = 1<<1, 0x4 = 1<<2); socket_parse relies
// on this to turn an option into a flag.
enum : uint8_t {
	SOCKET_TRANSPARENT = 0x1,
	SOCKET_NOWILDCARD = 0x2,
	SOCKET_RESTORE_SKMARK = 0x4,
};

/* Option ids double as bit numbers of the flags. */
enum socket_option_id { O_TRANSPARENT = 0, O_NOWILDCARD = 1, O_RESTORE_SKMARK = 2 };

constexpr kv_option_entry transparent_option = {.name = "transparent", .type = OPT_NONE, .id = O_TRANSPARENT};
constexpr kv_option_entry nowildcard_option = {.name = "nowildcard", .type = OPT_NONE, .id = O_NOWILDCARD};
constexpr kv_option_entry restore_skmark_option = {.name = "restore-skmark", .type = OPT_NONE, .id = O_RESTORE_SKMARK};

// Each revision's table repeats the previous one and adds one option, so an option is refused
// below the revision that lists it; for example, --nowildcard is refused in revision 1.
constexpr kv_option_entry socket_v1_options[] = {transparent_option, {}};
constexpr kv_option_entry socket_v2_options[] = {transparent_option, nowildcard_option, {}};
constexpr kv_option_entry socket_v3_options[] = {transparent_option, nowildcard_option, restore_skmark_option, {}};

void socket_help_v1(void)
{
	std::puts("socket match options:\n"
		  "  --transparent    Ignore non-transparent sockets\n");
}

void socket_help_v2(void)
{
	std::puts("socket match options:\n"
		  "  --nowildcard     Do not ignore LISTEN sockets bound on INADDR_ANY\n"
		  "  --transparent    Ignore non-transparent sockets\n");
}

void socket_help_v3(void)
{
	std::puts("socket match options:\n"
		  "  --nowildcard     Do not ignore LISTEN sockets bound on INADDR_ANY\n"
		  "  --transparent    Ignore non-transparent sockets\n"
		  "  --restore-skmark Set the packet mark to the socket mark if\n"
		  "                   the socket matches and transparent / \n"
		  "                   nowildcard conditions are satisfied\n");
}

void socket_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	// --restore-skmark has id 2, so it sets 1u << 2 = 0x4; giving all three options yields 0x7,
	// and repeating an option sets the same bit again.
	static_cast<socket_payload *>(call->payload)->flags |= static_cast<uint8_t>(1u << call->entry->id);
}

// The flags are written in fixed bit order, not command-line order, and a bit is written only if
// the blob's revision has its option.
void socket_save(const void *, const kv_blob *blob)
{
	const uint8_t flags = kv::payload<socket_payload>(blob)->flags;
	const uint8_t revision = blob->revision;
	if (flags & SOCKET_TRANSPARENT)
		std::printf(" --transparent");
	if (revision >= 2 && (flags & SOCKET_NOWILDCARD))
		std::printf(" --nowildcard");
	if (revision >= 3 && (flags & SOCKET_RESTORE_SKMARK))
		std::printf(" --restore-skmark");
}

// A listing is the save text behind the match name, so it shows the option spellings.
void socket_print(const void *entry, const kv_blob *blob, int)
{
	std::printf(" socket");
	socket_save(entry, blob);
}

// compare_size equals payload_size, so the padding bytes are compared too.
constexpr kv_match socket_record(uint8_t revision, uint16_t family, uint64_t payload_size, void (*help)(void),
				 const kv_option_entry *options)
{
	// A zero payload leaves print, save and parse null, so such a blob is only its header and
	// lists nothing.
	const bool has_payload = payload_size != 0;
	return KV_MATCH(.name = "socket", .revision = revision, .family = family, .payload_size = payload_size,
			.compare_size = payload_size, .help = help, .print = has_payload ? socket_print : nullptr,
			.save = has_payload ? socket_save : nullptr, .parse = has_payload ? socket_parse : nullptr,
			.options = options);
}

// Revision 0 is registered for IPv4 alone, so asking for it under IPv6 is refused.
kv_match socket_records[] = {
	/* The kernel's original socket match: no payload, nothing to print. */
	socket_record(0, KV_FAMILY_IPV4, 0, nullptr, nullptr),
	socket_record(1, KV_FAMILY_UNSPEC, sizeof(socket_payload), socket_help_v1, socket_v1_options),
	socket_record(2, KV_FAMILY_UNSPEC, sizeof(socket_payload), socket_help_v2, socket_v2_options),
	socket_record(3, KV_FAMILY_UNSPEC, sizeof(socket_payload), socket_help_v3, socket_v3_options),
};

} // namespace

KV_PLUGIN_INIT(libkv_socket_init) { kv::register_records(socket_records); }
