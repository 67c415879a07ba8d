// TCPOPTSTRIP target: removes the listed TCP options from the TCP header.
// The payload is a 256-bit set of option kinds; options are given by name
// (case-sensitive) or number, comma-separated.
#include "kv_plugin.hpp"

#include <string>
#include <vector>

namespace {

struct tcpoptstrip_payload {
	uint32_t strip_bitmap[8]; // kind k: bit k % 32 of word k / 32
};
static_assert(sizeof(tcpoptstrip_payload) == 32);

constexpr unsigned int TCP_OPTION_KINDS = 256;
// End of options (0) and no-operation (1) cannot be stripped.
constexpr unsigned int FIRST_STRIPPABLE_KIND = 2;

struct tcp_option_name {
	const char *name;
	const char *description;
	unsigned int kind;
};

const tcp_option_name tcp_option_names[] = {
	{"wscale", "Window scale", 3}, {"mss", "Maximum Segment Size", 2}, {"sack-permitted", "SACK permitted", 4},
	{"sack", "Selective ACK", 5},  {"timestamp", "Timestamp", 8},      {"md5", "MD5 signature", 19},
};

const char *name_of_kind(unsigned int kind)
{
	for (const tcp_option_name &n : tcp_option_names)
		if (n.kind == kind)
			return n.name;
	return nullptr;
}

bool kind_is_set(const tcpoptstrip_payload *p, unsigned int kind)
{
	return (p->strip_bitmap[kind / 32] >> (kind % 32)) & 1u;
}

void set_kind(tcpoptstrip_payload *p, unsigned int kind) { p->strip_bitmap[kind / 32] |= 1u << (kind % 32); }

enum : uint32_t { ID_STRIP_OPTIONS = 0 };

const kv_option_entry tcpoptstrip_options[] = {
	{.name = "strip-options", .type = OPT_STRING, .id = ID_STRIP_OPTIONS},
	{},
};

void tcpoptstrip_help()
{
	std::printf("TCPOPTSTRIP target options:\n"
		    "  --strip-options value     strip specified TCP options denoted by value\n"
		    "                            (separated by comma) from TCP header\n"
		    "  Instead of the numeric value, you can also use the following names:\n");
	for (const tcp_option_name &n : tcp_option_names)
		std::printf("    %-14s    strip \"%s\" option\n", n.name, n.description);
}

unsigned int parse_kind(const std::string &piece)
{
	for (const tcp_option_name &n : tcp_option_names)
		if (piece == n.name)
			return n.kind;
	uint32_t kind;
	if (!korvan_strtoui(piece.c_str(), nullptr, &kind, 0, TCP_OPTION_KINDS - 1))
		KV_PARAM_FAIL("Bad TCP option value \"%s\"", piece.c_str());
	return kind;
}

// Works on a copy of the list: the argument text is the host's.
void tcpoptstrip_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<tcpoptstrip_payload *>(call->payload);
	std::vector<std::string> pieces = kv::split_list(call->arg);
	if (pieces.empty())
		pieces.emplace_back(); // an empty list is one empty piece, a bad value
	for (const std::string &piece : pieces) {
		unsigned int kind = parse_kind(piece);
		if (kind < FIRST_STRIPPABLE_KIND)
			KV_PARAM_FAIL("Option value may not be 0 or 1");
		if (kind_is_set(p, kind))
			KV_PARAM_FAIL("Option \"%s\" already specified", piece.c_str());
		set_kind(p, kind);
	}
}

// The set kinds, ascending, joined by ","; by name unless numeric.
void print_kinds(const tcpoptstrip_payload *p, bool numeric)
{
	const char *sep = "";
	for (unsigned int kind = 0; kind < TCP_OPTION_KINDS; ++kind) {
		if (!kind_is_set(p, kind))
			continue;
		const char *name = numeric ? nullptr : name_of_kind(kind);
		if (name)
			std::printf("%s%s", sep, name);
		else
			std::printf("%s%u", sep, kind);
		sep = ",";
	}
}

bool strips_nothing(const tcpoptstrip_payload *p)
{
	for (uint32_t word : p->strip_bitmap)
		if (word != 0)
			return false;
	return true;
}

void tcpoptstrip_print(const void *, const kv_blob *blob, int numeric)
{
	std::printf(" TCPOPTSTRIP options ");
	print_kinds(kv::payload<tcpoptstrip_payload>(blob), numeric != 0);
}

// An empty set is the rule without the option: "--strip-options" with no
// list would not read back.
void tcpoptstrip_save(const void *, const kv_blob *blob)
{
	const tcpoptstrip_payload *p = kv::payload<tcpoptstrip_payload>(blob);
	if (strips_nothing(p))
		return;
	std::printf(" --strip-options ");
	print_kinds(p, true);
}

kv_target tcpoptstrip_target =
	KV_TARGET(.name = "TCPOPTSTRIP", .revision = 0, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(tcpoptstrip_payload),
		  .help = tcpoptstrip_help, .print = tcpoptstrip_print, .save = tcpoptstrip_save,
		  .parse = tcpoptstrip_parse, .options = tcpoptstrip_options);

} // namespace

KV_PLUGIN_INIT(libkv_TCPOPTSTRIP_init) { kv::register_records(tcpoptstrip_target); }
