/*
 * libkv_owner - the owner match: the user, the group (optionally with the
 * supplementary groups) and, in revision 0, the process, session or command
 * name of the local socket that sent a packet; or only whether a socket
 * exists.
 *
 * Three records: revision 0 for IPv4 (with the command name) and for IPv6,
 * and revision 1 for every family, which takes id ranges.
 */
#include "kv_plugin.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* Kernel payload of owner revision 0. */
struct owner_payload_v0 {
	uint32_t uid;
	uint32_t gid;
	uint32_t pid;
	uint32_t sid;
	char comm[16]; /* not necessarily NUL-terminated */
	uint8_t match; /* OWNER0_* tests that are active */
	uint8_t invert;
	uint8_t padding[6];
};
static_assert(sizeof(owner_payload_v0) == 40, "owner revision 0 payload is 40 bytes");
static_assert(offsetof(owner_payload_v0, match) == 32, "match at 32");

enum : uint8_t {
	OWNER0_UID = 0x01,
	OWNER0_GID = 0x02,
	OWNER0_PID = 0x04,
	OWNER0_SID = 0x08,
	OWNER0_COMM = 0x10,
};

/* Kernel payload of owner revision 1. */
struct owner_payload_v1 {
	uint32_t uid_min;
	uint32_t uid_max;
	uint32_t gid_min;
	uint32_t gid_max;
	uint8_t match; /* OWNER1_* tests that are active */
	uint8_t invert;
	uint8_t padding[6];
};
static_assert(sizeof(owner_payload_v1) == 24, "owner revision 1 payload is 24 bytes");

enum : uint8_t {
	OWNER1_UID = 0x01,
	OWNER1_GID = 0x02,
	OWNER1_SOCKET_EXISTS = 0x04,
	OWNER1_SUPPL_GROUPS = 0x08,
};

/* The largest id a user may give; (uid_t)-1 means "no id" to the kernel. */
constexpr uint32_t OWNER_MAX_ID = 4294967294u;

enum owner_option_id {
	O_UID_OWNER = 0,
	O_GID_OWNER = 1,
	O_SOCKET_EXISTS = 2,
	O_PID_OWNER = 3,
	O_SID_OWNER = 4,
	O_CMD_OWNER = 5,
	O_SUPPL_GROUPS = 6,
};

constexpr uint32_t OWNER_MAX_PROCESS_ID = 2147483647;

constexpr kv_option_entry owner_v0_options_ipv4[] = {
	{.name = "uid-owner", .type = OPT_STRING, .id = O_UID_OWNER, .flags = OPTF_INVERT},
	{.name = "gid-owner", .type = OPT_STRING, .id = O_GID_OWNER, .flags = OPTF_INVERT},
	{.name = "pid-owner",
	 .type = OPT_UINT32,
	 .id = O_PID_OWNER,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(owner_payload_v0, pid),
	 .max = OWNER_MAX_PROCESS_ID},
	{.name = "sid-owner",
	 .type = OPT_UINT32,
	 .id = O_SID_OWNER,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(owner_payload_v0, sid),
	 .max = OWNER_MAX_PROCESS_ID},
	{.name = "cmd-owner",
	 .type = OPT_STRING,
	 .id = O_CMD_OWNER,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(owner_payload_v0, comm)},
	{},
};

/* IPv6 sockets have no command-name test. */
constexpr kv_option_entry owner_v0_options_ipv6[] = {
	owner_v0_options_ipv4[0], owner_v0_options_ipv4[1], owner_v0_options_ipv4[2], owner_v0_options_ipv4[3], {},
};

const kv_option_entry owner_v1_options[] = {
	{.name = "uid-owner", .type = OPT_STRING, .id = O_UID_OWNER, .flags = OPTF_INVERT},
	{.name = "gid-owner", .type = OPT_STRING, .id = O_GID_OWNER, .flags = OPTF_INVERT},
	{.name = "socket-exists", .type = OPT_NONE, .id = O_SOCKET_EXISTS, .flags = OPTF_INVERT},
	{.name = "suppl-groups", .type = OPT_NONE, .id = O_SUPPL_GROUPS},
	{},
};

void owner_help_v0_ipv4(void)
{
	std::puts("owner match options:\n"
		  "[!] --uid-owner userid       Match local UID\n"
		  "[!] --gid-owner groupid      Match local GID\n"
		  "[!] --pid-owner processid    Match local PID\n"
		  "[!] --sid-owner sessionid    Match local SID\n"
		  "[!] --cmd-owner name         Match local command name\n"
		  "NOTE: PID, SID and command matching are broken on SMP");
}

void owner_help_v0_ipv6(void)
{
	std::puts("owner match options:\n"
		  "[!] --uid-owner userid       Match local UID\n"
		  "[!] --gid-owner groupid      Match local GID\n"
		  "[!] --pid-owner processid    Match local PID\n"
		  "[!] --sid-owner sessionid    Match local SID\n"
		  "NOTE: PID and SID matching are broken on SMP");
}

void owner_help_v1(void)
{
	std::puts("owner match options:\n"
		  "[!] --uid-owner userid[-userid]      Match local UID\n"
		  "[!] --gid-owner groupid[-groupid]    Match local GID\n"
		  "[!] --socket-exists                  Match if socket exists\n"
		  "    --suppl-groups                   Also match supplementary groups set with --gid-owner");
}

/* ---- Users and groups ---------------------------------------------------- */

/* Looks up names and ids in one of the C library's databases (each answer asked once per run). */
struct id_database {
	bool (*id_of)(const char *name, uint32_t *id);
	const char *(*name_of)(uint32_t id); /* null when the id has no name */
};

const id_database users = {kv::user_id, kv::user_name};
const id_database groups = {kv::group_id, kv::group_name};

const id_database &database_of(const kv_option_call *call) { return call->entry->id == O_UID_OWNER ? users : groups; }

/* A name of the database, else one number; an existing name wins over its numeric reading. */
uint32_t parse_owner_id(const kv_option_call *call)
{
	uint32_t id;
	if (database_of(call).id_of(call->arg, &id))
		return id;
	if (!korvan_strtoui(call->arg, nullptr, &id, 0, OWNER_MAX_ID))
		kv::bad_value(call);
	return id;
}

/*
 * A name, a number, or a range "a-b" or "a:b".  A range whose upper bound is
 * below its lower one could never match, so it is refused like any other
 * malformed range.
 */
void parse_owner_id_range(const kv_option_call *call, uint32_t *min, uint32_t *max)
{
	if (database_of(call).id_of(call->arg, min)) {
		*max = *min;
		return;
	}
	char *end;
	if (!korvan_strtoui(call->arg, &end, min, 0, OWNER_MAX_ID))
		kv::bad_value(call);
	*max = *min;
	if (*end == '-' || *end == ':') {
		if (!korvan_strtoui(end + 1, &end, max, 0, OWNER_MAX_ID))
			kv::bad_value(call);
	}
	if (*end != '\0' || *max < *min)
		kv::bad_value(call);
}

/* " name" when names are wanted and the id has one, else " id". */
void write_id(uint32_t id, const id_database &db, bool names)
{
	const char *name = names ? db.name_of(id) : nullptr;
	if (name != nullptr)
		std::printf(" %s", name);
	else
		std::printf(" %u", id);
}

void write_id_range(uint32_t min, uint32_t max, const id_database &db, bool names)
{
	if (min != max)
		std::printf(" %u-%u", min, max);
	else
		write_id(min, db, names);
}

/* Writes " !" and the label of an active test; false when the test is not active. */
bool write_test(uint8_t match, uint8_t invert, uint8_t bit, const char *label)
{
	if (!(match & bit))
		return false;
	if (invert & bit)
		std::printf(" !");
	std::printf(" %s", label);
	return true;
}

void set_test(uint8_t *match, uint8_t *invert, uint8_t bit, bool inverted)
{
	*match |= bit;
	if (inverted)
		*invert |= bit;
}

void owner_final_check(kv_final_check_call *call)
{
	if (call->seen == 0)
		KV_PARAM_FAIL("owner: At least one of --uid-owner, --gid-owner or --socket-exists is required");
}

/* ---- Revision 0 ------------------------------------------------------------ */

void owner_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<owner_payload_v0 *>(call->payload);

	uint8_t bit = 0;
	switch (call->entry->id) {
	case O_UID_OWNER:
		p->uid = parse_owner_id(call);
		bit = OWNER0_UID;
		break;
	case O_GID_OWNER:
		p->gid = parse_owner_id(call);
		bit = OWNER0_GID;
		break;
	case O_PID_OWNER:
		bit = OWNER0_PID;
		break;
	case O_SID_OWNER:
		bit = OWNER0_SID;
		break;
	case O_CMD_OWNER:
		bit = OWNER0_COMM;
		break;
	}
	set_test(&p->match, &p->invert, bit, call->invert);
}

struct owner_v0_labels {
	const char *uid, *gid, *pid, *sid, *comm;
};
const owner_v0_labels owner_v0_print_labels = {"owner UID match", "owner GID match", "owner PID match",
					       "owner SID match", "owner CMD match"};
const owner_v0_labels owner_v0_save_labels = {"--uid-owner", "--gid-owner", "--pid-owner", "--sid-owner",
					      "--cmd-owner"};

/*
 * " name", at most the 16 bytes of the field.  Save quotes a name that
 * would not read back as one word (empty, or with a blank, a quote or a
 * backslash in it); every other name is written as it is.
 */
void write_command(const char (&comm)[16], bool quote_if_needed)
{
	const std::string name = kv::bounded_text(comm);
	if (quote_if_needed && (name.empty() || name.find_first_of(" \t\"'\\") != std::string::npos))
		korvan_save_string(name.c_str());
	else
		std::printf(" %s", name.c_str());
}

void owner_write_v0(const kv_blob *blob, const owner_v0_labels &labels, bool names, bool with_comm, bool quote_comm)
{
	const owner_payload_v0 *p = kv::payload<owner_payload_v0>(blob);
	if (write_test(p->match, p->invert, OWNER0_UID, labels.uid))
		write_id(p->uid, users, names);
	if (write_test(p->match, p->invert, OWNER0_GID, labels.gid))
		write_id(p->gid, groups, names);
	if (write_test(p->match, p->invert, OWNER0_PID, labels.pid))
		std::printf(" %u", p->pid);
	if (write_test(p->match, p->invert, OWNER0_SID, labels.sid))
		std::printf(" %u", p->sid);
	if (with_comm && write_test(p->match, p->invert, OWNER0_COMM, labels.comm))
		write_command(p->comm, quote_comm);
}

void owner_print_v0_ipv4(const void *, const kv_blob *blob, int numeric)
{
	owner_write_v0(blob, owner_v0_print_labels, !numeric, true, false);
}

void owner_save_v0_ipv4(const void *, const kv_blob *blob)
{
	owner_write_v0(blob, owner_v0_save_labels, false, true, true);
}

void owner_print_v0_ipv6(const void *, const kv_blob *blob, int numeric)
{
	owner_write_v0(blob, owner_v0_print_labels, !numeric, false, false);
}

void owner_save_v0_ipv6(const void *, const kv_blob *blob)
{
	owner_write_v0(blob, owner_v0_save_labels, false, false, true);
}

/* ---- Revision 1 ------------------------------------------------------------ */

void owner_parse_v1(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<owner_payload_v1 *>(call->payload);

	switch (call->entry->id) {
	case O_UID_OWNER:
		parse_owner_id_range(call, &p->uid_min, &p->uid_max);
		set_test(&p->match, &p->invert, OWNER1_UID, call->invert);
		break;
	case O_GID_OWNER:
		parse_owner_id_range(call, &p->gid_min, &p->gid_max);
		set_test(&p->match, &p->invert, OWNER1_GID, call->invert);
		break;
	case O_SOCKET_EXISTS:
		set_test(&p->match, &p->invert, OWNER1_SOCKET_EXISTS, call->invert);
		break;
	case O_SUPPL_GROUPS:
		/* It widens the group test, so that test must come first. */
		if (!(p->match & OWNER1_GID))
			kv::bad_value(call, "you need to use --gid-owner first");
		p->match |= OWNER1_SUPPL_GROUPS;
		break;
	}
}

struct owner_v1_labels {
	const char *socket_exists, *uid, *gid, *suppl_groups;
};
const owner_v1_labels owner_v1_print_labels = {"owner socket exists", "owner UID match", "owner GID match",
					       "incl. suppl. groups"};
const owner_v1_labels owner_v1_save_labels = {"--socket-exists", "--uid-owner", "--gid-owner", "--suppl-groups"};

void owner_write_v1(const kv_blob *blob, const owner_v1_labels &labels, bool names)
{
	const owner_payload_v1 *p = kv::payload<owner_payload_v1>(blob);
	write_test(p->match, p->invert, OWNER1_SOCKET_EXISTS, labels.socket_exists);
	if (write_test(p->match, p->invert, OWNER1_UID, labels.uid))
		write_id_range(p->uid_min, p->uid_max, users, names);
	if (write_test(p->match, p->invert, OWNER1_GID, labels.gid))
		write_id_range(p->gid_min, p->gid_max, groups, names);
	write_test(p->match, p->invert, OWNER1_SUPPL_GROUPS, labels.suppl_groups);
}

void owner_print_v1(const void *, const kv_blob *blob, int numeric)
{
	owner_write_v1(blob, owner_v1_print_labels, !numeric);
}

void owner_save_v1(const void *, const kv_blob *blob) { owner_write_v1(blob, owner_v1_save_labels, false); }

/* Only a lone user or a lone group test has a counterpart in the successor language. */
int owner_translate_v1(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const owner_payload_v1 *p = kv::payload<owner_payload_v1>(params->blob);
	uint32_t min, max;
	switch (p->match) {
	case OWNER1_UID:
		kv_xlate_add(xl, "skuid%s ", p->invert ? " !=" : "");
		min = p->uid_min;
		max = p->uid_max;
		break;
	case OWNER1_GID:
		kv_xlate_add(xl, "skgid%s ", p->invert ? " !=" : "");
		min = p->gid_min;
		max = p->gid_max;
		break;
	default:
		return 0;
	}
	if (min != max)
		kv_xlate_add(xl, "%u-%u", min, max);
	else
		kv_xlate_add(xl, "%u", min);
	return 1;
}

/* ---- Registration ------------------------------------------------------------ */

kv_match owner_records[] = {
	KV_MATCH(.name = "owner", .family = KV_FAMILY_IPV4, KV_PAYLOAD(owner_payload_v0), .help = owner_help_v0_ipv4,
		 .print = owner_print_v0_ipv4, .save = owner_save_v0_ipv4, .parse = owner_parse_v0,
		 .final_check = owner_final_check, .options = owner_v0_options_ipv4),
	KV_MATCH(.name = "owner", .family = KV_FAMILY_IPV6, KV_PAYLOAD(owner_payload_v0), .help = owner_help_v0_ipv6,
		 .print = owner_print_v0_ipv6, .save = owner_save_v0_ipv6, .parse = owner_parse_v0,
		 .final_check = owner_final_check, .options = owner_v0_options_ipv6),
	KV_MATCH(.name = "owner", .revision = 1, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(owner_payload_v1),
		 .help = owner_help_v1, .print = owner_print_v1, .save = owner_save_v1, .parse = owner_parse_v1,
		 .final_check = owner_final_check, .options = owner_v1_options, .translate = owner_translate_v1),
};

} // namespace

KV_PLUGIN_INIT(libkv_owner_init) { kv::register_records(owner_records); }
