// sctp match: source and destination port ranges and the chunk types a
// packet carries (all, any or only the listed ones), with flag bits per
// chunk.  Getopt-style parse; a "present" word records which tests were
// asked for, and listing follows it rather than the values.
#include "proto_match.hpp"

#include <cctype>

namespace {

// Capacity of flag_info; add_chunk_flag refuses a fifth distinct chunk type with flags.
constexpr int SCTP_FLAG_ENTRIES = 4;
// Words of chunkmap: 64 × 32 = 2048 bits. print_chunk_list names only types 0..255, though ALL
// sets every word.
constexpr int SCTP_CHUNK_WORDS = 64;

// Flag requirements for one chunk type. flag_mask selects which flag bits are tested and
// flag_values gives their required states, bit 7 first as in the chunk's flag letters.
struct sctp_flag_info {
	uint8_t chunk_type;
	uint8_t flag_values; // required values of the masked flags
	uint8_t flag_mask;
};
static_assert(sizeof(sctp_flag_info) == 3);

// Offsets are pinned by the asserts below. present records which tests were asked for, invflags
// which of them are negated, and chunk_match_type holds one MATCH_ value.
struct sctp_payload {
	uint16_t dst_port_min;
	uint16_t dst_port_max;
	uint16_t src_port_min;
	uint16_t src_port_max;
	uint32_t chunkmap[SCTP_CHUNK_WORDS]; // bit t of word t/32: chunk type t
	uint32_t chunk_match_type;
	sctp_flag_info flag_info[SCTP_FLAG_ENTRIES];
	int32_t flag_count;
	uint32_t present;
	uint32_t invflags;
	uint8_t padding[4];
};
static_assert(sizeof(sctp_payload) == 296);
static_assert(offsetof(sctp_payload, chunkmap) == 8);
static_assert(offsetof(sctp_payload, chunk_match_type) == 264);
static_assert(offsetof(sctp_payload, flag_info) == 268);
static_assert(offsetof(sctp_payload, flag_count) == 280);
static_assert(offsetof(sctp_payload, present) == 284);
static_assert(offsetof(sctp_payload, invflags) == 288);

// Bits of present, invflags and the getopt-style seen word alike.
enum : uint32_t {
	TEST_SRC_PORTS = 0x01,
	TEST_DST_PORTS = 0x02,
	TEST_CHUNKS = 0x04,
};

// Values of chunk_match_type; print_chunk_list maps them back to text through match_type_names.
enum : uint32_t { MATCH_ANY = 1, MATCH_ALL = 2, MATCH_ONLY = 4 };

// Chunk type that marks a free flag slot; sctp_init writes it into every slot.
constexpr uint8_t UNUSED_FLAG_ENTRY = 255;

struct match_type_name {
	const char *name;   // as parsed, case ignored
	const char *listed; // print and save
	uint32_t match_type;
};
// Parse compares name ignoring case. listed carries its own leading blank for output.
const match_type_name match_type_names[] = {
	{"ANY", " any", MATCH_ANY},
	{"ALL", " all", MATCH_ALL},
	{"ONLY", " only", MATCH_ONLY},
};

// A chunk type with the letters of its flag bits 7..0 ('-': no flag there).
struct sctp_chunk {
	const char *name;
	uint8_t type;
	const char *flag_letters;
};
constexpr const char NO_FLAGS[] = "--------";

// Each flag_letters string has eight characters, and index 0 stands for flag bit 7. So DATA's 'E'
// at index 7 is bit 0x01 and its 'I' at index 4 is bit 0x08.
const sctp_chunk sctp_chunks[] = {
	{"DATA", 0, "----IUBE"},    {"INIT", 1, NO_FLAGS},         {"INIT_ACK", 2, NO_FLAGS},
	{"SACK", 3, NO_FLAGS},      {"HEARTBEAT", 4, NO_FLAGS},    {"HEARTBEAT_ACK", 5, NO_FLAGS},
	{"ABORT", 6, "-------T"},   {"SHUTDOWN", 7, NO_FLAGS},     {"SHUTDOWN_ACK", 8, NO_FLAGS},
	{"ERROR", 9, NO_FLAGS},     {"COOKIE_ECHO", 10, NO_FLAGS}, {"COOKIE_ACK", 11, NO_FLAGS},
	{"ECN_ECNE", 12, NO_FLAGS}, {"ECN_CWR", 13, NO_FLAGS},     {"SHUTDOWN_COMPLETE", 14, "-------T"},
	{"ASCONF", 193, NO_FLAGS},  {"ASCONF_ACK", 128, NO_FLAGS}, {"FORWARD_TSN", 192, NO_FLAGS},
};

// Linear search ignoring case; the first matching row wins, and null means no row matched.
const sctp_chunk *chunk_by_name(const std::string &name)
{
	for (const sctp_chunk &c : sctp_chunks)
		if (strcasecmp(c.name, name.c_str()) == 0)
			return &c;
	return nullptr;
}

// Reverse lookup used when listing; types absent from sctp_chunks give null.
const sctp_chunk *chunk_by_type(unsigned int type)
{
	for (const sctp_chunk &c : sctp_chunks)
		if (c.type == type)
			return &c;
	return nullptr;
}

// Long and short spellings share one val, so sctp_parse sees the same c for both.
const struct option sctp_options[] = {
	{"source-port", required_argument, nullptr, '1'},      {"sport", required_argument, nullptr, '1'},
	{"destination-port", required_argument, nullptr, '2'}, {"dport", required_argument, nullptr, '2'},
	{"chunk-types", required_argument, nullptr, '3'},      {nullptr, 0, nullptr, 0},
};

void sctp_help()
{
	std::printf("sctp match options\n"
		    "[!] --source-port port[:port]                          match source port(s)\n"
		    " --sport ...\n"
		    "[!] --destination-port port[:port]                     match destination port(s)\n"
		    " --dport ...\n"
		    "[!] --chunk-types (all|any|none) (chunktype[:flags])+\tmatch if all, any or none of\n"
		    "\t\t\t\t\t\t        chunktypes are present\n"
		    "chunktypes - DATA INIT INIT_ACK SACK HEARTBEAT HEARTBEAT_ACK ABORT SHUTDOWN SHUTDOWN_ACK "
		    "ERROR COOKIE_ECHO COOKIE_ACK ECN_ECNE ECN_CWR SHUTDOWN_COMPLETE ASCONF ASCONF_ACK "
		    "FORWARD_TSN ALL NONE\n");
}

void sctp_init(kv_blob *blob)
{
	// Marks every flag slot free. flag_count, not these markers, bounds the slots that parse and
	// print walk.
	sctp_payload *p = kv::payload<sctp_payload>(blob);
	for (sctp_flag_info &f : p->flag_info)
		f.chunk_type = UNUSED_FLAG_ENTRY;
}

// Type t lives in word t/32 at bit t%32, so type 193 is word 6, bit 1.
void set_chunk(sctp_payload *p, unsigned int type) { p->chunkmap[type / 32] |= 1u << (type % 32); }
bool has_chunk(const sctp_payload *p, unsigned int type) { return p->chunkmap[type / 32] & (1u << (type % 32)); }

// Flag entries a blob really uses; one read back from the kernel may claim
// any count.
int flag_entries(const sctp_payload *p)
{
	// Clamps the count to 0..SCTP_FLAG_ENTRIES so loops never index past flag_info: a count of 9
	// gives 4, and -1 gives 0.
	return p->flag_count < 0 ? 0 : p->flag_count > SCTP_FLAG_ENTRIES ? SCTP_FLAG_ENTRIES : p->flag_count;
}

// One flag letter of a chunk: upper case requires the flag set, lower case
// requires it clear.  Only the chunk's own letters are flags; '-' is none.
void add_chunk_flag(sctp_payload *p, const sctp_chunk &chunk, char letter)
{
	// Example with DATA and letter 'b': upper is 'B', found at index 6, so bit = 0x80 >> 6 = 0x02.
	// The mask gains 0x02, and because the letter is lower case the value bit stays clear. A '-'
	// or any other non-letter yields null and is refused.
	const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
	const char *at =
		std::isalpha(static_cast<unsigned char>(letter)) ? std::strchr(chunk.flag_letters, upper) : nullptr;
	if (at == nullptr)
		KV_PARAM_FAIL("Invalid flags for chunk type %d\n", chunk.type);
	const uint8_t bit = static_cast<uint8_t>(0x80 >> (at - chunk.flag_letters));

	// Reuses the slot that already holds this chunk type, so all its letters land in one entry. A
	// new slot is taken only for a type not seen yet.
	sctp_flag_info *entry = nullptr;
	for (int i = 0; i < p->flag_count; ++i)
		if (p->flag_info[i].chunk_type == chunk.type)
			entry = &p->flag_info[i];
	if (entry == nullptr) {
		if (p->flag_count == SCTP_FLAG_ENTRIES)
			KV_PARAM_FAIL("Number of chunk types with flags exceeds currently allowed limit."
				      "Increasing this limit involves changing KV4_NUM_SCTP_FLAGS and"
				      "recompiling both the kernel space and user space modules\n");
		// The post-increment claims slot flag_count and counts it in one step.
		entry = &p->flag_info[p->flag_count++];
		entry->chunk_type = chunk.type;
	}
	entry->flag_mask |= bit;
	if (letter == upper)
		entry->flag_values |= bit;
}

void parse_chunk_list(sctp_payload *p, const char *match_type, const char *list)
{
	// Marks the chunk test as asked for before the arguments are checked; a bad argument fails the
	// whole rule anyway.
	p->present |= TEST_CHUNKS;
	const match_type_name *type = nullptr;
	for (const match_type_name &m : match_type_names)
		if (strcasecmp(m.name, match_type) == 0)
			type = &m;
	if (type == nullptr)
		KV_PARAM_FAIL("Match type has to be one of \"ALL\", \"ANY\" or \"ONLY\"");
	p->chunk_match_type = type->match_type;

	// Starts from an empty map so that only this option's chunk types end up set.
	std::memset(p->chunkmap, 0, sizeof p->chunkmap);
	// ALL and NONE are whole-list words, checked ignoring case before any splitting. ALL sets all
	// 2048 bits, which print_chunk_list lists back as ALL.
	if (strcasecmp(list, "ALL") == 0) {
		std::memset(p->chunkmap, 0xFF, sizeof p->chunkmap);
		return;
	}
	if (strcasecmp(list, "NONE") == 0)
		return;
	// Each element is NAME or NAME:letters, as in "DATA:Be". An empty argument gives one empty
	// element, which chunk_by_name rejects.
	for (const std::string &element : kv_proto::list_elements(list)) {
		size_t colon = element.find(':');
		std::string name = element.substr(0, colon);
		const sctp_chunk *chunk = chunk_by_name(name);
		if (chunk == nullptr)
			KV_PARAM_FAIL("Unknown sctp chunk `%s'", name.c_str());
		set_chunk(p, chunk->type);
		// Without a colon no flag entry is made. "DATA:" has a colon but an empty letter string,
		// so it adds none either.
		if (colon != std::string::npos)
			for (char letter : element.substr(colon + 1))
				add_chunk_flag(p, *chunk, letter);
	}
}

// Called once per option. flags is this rule's seen word, using the same bits as present, and it
// refuses a second use of any option. Returns 1 once the option is stored.
int sctp_parse(int c, char **argv, int invert, uint32_t *flags, const void *, kv_blob **blob)
{
	sctp_payload *p = kv::payload<sctp_payload>(*blob);
	switch (c) {
	case '1':
		if (*flags & TEST_SRC_PORTS)
			KV_PARAM_FAIL("Only one `--source-port' allowed");
		p->present |= TEST_SRC_PORTS;
		kv::parse_port_range(optarg, "sctp", &p->src_port_min, &p->src_port_max);
		if (invert)
			p->invflags |= TEST_SRC_PORTS;
		*flags |= TEST_SRC_PORTS;
		break;
	case '2':
		if (*flags & TEST_DST_PORTS)
			KV_PARAM_FAIL("Only one `--destination-port' allowed");
		p->present |= TEST_DST_PORTS;
		kv::parse_port_range(optarg, "sctp", &p->dst_port_min, &p->dst_port_max);
		if (invert)
			p->invflags |= TEST_DST_PORTS;
		*flags |= TEST_DST_PORTS;
		break;
	case '3': {
		if (*flags & TEST_CHUNKS)
			KV_PARAM_FAIL("Only one `--chunk-types' allowed");
		// The chunk list is the next word of the rule.
		const char *list = argv[optind];
		// A next word that starts with '-' or '!' is another option or a negation, not the list,
		// so it is refused. A null word means the rule ended early.
		if (list == nullptr || list[0] == '-' || list[0] == '!')
			KV_PARAM_FAIL("--chunk-types requires two args");
		parse_chunk_list(p, optarg, list);
		if (invert)
			p->invflags |= TEST_CHUNKS;
		// Moves getopt past the list word so it is not taken as a stray argument.
		++optind;
		*flags |= TEST_CHUNKS;
		break;
	}
	}
	return 1;
}

// The flag letters of one chunk's entries, ":Be" style.
void print_chunk_flags(const sctp_payload *p, unsigned int type)
{
	// Types missing from sctp_chunks use NO_FLAGS, so their flag bits print as '-'.
	const sctp_chunk *chunk = chunk_by_type(type);
	const char *letters = chunk ? chunk->flag_letters : NO_FLAGS;
	// Example: DATA with mask 0x06 and values 0x02 prints ":uB". Bit 2 is 'U' with its value
	// clear, so it prints lower case; bit 1 is 'B' with its value set.
	for (int i = 0; i < flag_entries(p); ++i) {
		const sctp_flag_info &f = p->flag_info[i];
		// Entries for other types, or with an empty mask, print nothing; each matching entry gets
		// its own colon.
		if (f.chunk_type != type || f.flag_mask == 0)
			continue;
		std::printf(":");
		for (int bit = 7; bit >= 0; --bit) {
			if (!(f.flag_mask & (1u << bit)))
				continue;
			char letter = letters[7 - bit];
			std::printf("%c",
				    f.flag_values & (1u << bit)
					    ? letter
					    : static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
		}
	}
}

void print_chunk_list(const sctp_payload *p, int numeric)
{
	// Shared by print and save: first the match type word, then NONE, ALL or the chunk list.
	const match_type_name *type = nullptr;
	for (const match_type_name &m : match_type_names)
		if (m.match_type == p->chunk_match_type)
			type = &m;
	if (type)
		std::printf("%s", type->listed);
	else
		std::printf("Never reach here\n");

	// NONE and ALL need every one of the 64 words to be empty or full. Anything in between is
	// listed type by type.
	bool none = true, all = true;
	for (uint32_t word : p->chunkmap) {
		none = none && word == 0;
		all = all && word == UINT32_MAX;
	}
	if (none) {
		std::printf(" NONE");
		return;
	}
	if (all) {
		std::printf(" ALL");
		return;
	}
	bool first = true;
	for (unsigned int t = 0; t < 256; ++t) {
		if (!has_chunk(p, t))
			continue;
		// A blank comes before the first chunk and a comma before each later one, as in "
		// DATA,INIT".
		std::printf("%s", first ? " " : ",");
		first = false;
		// Numeric output is hex, for example 0x0003 for SACK. With numeric off, an unnamed type
		// prints no name, only its separator and any flags.
		if (numeric) {
			std::printf("0x%04X", t);
		} else if (const sctp_chunk *chunk = chunk_by_type(t)) {
			std::printf("%s", chunk->name);
		}
		print_chunk_flags(p, t);
	}
}

void sctp_print(const void *, const kv_blob *blob, int numeric)
{
	const sctp_payload *p = kv::payload<sctp_payload>(blob);
	std::printf(" sctp");
	// Only tests recorded in present are shown; a test never asked for prints nothing.
	if (p->present & TEST_SRC_PORTS)
		kv::print_ports("spt", p->src_port_min, p->src_port_max, p->invflags & TEST_SRC_PORTS, numeric, "sctp");
	if (p->present & TEST_DST_PORTS)
		kv::print_ports("dpt", p->dst_port_min, p->dst_port_max, p->invflags & TEST_DST_PORTS, numeric, "sctp");
	if (p->present & TEST_CHUNKS) {
		// The chunk inversion mark comes before the match type word, as in " ! all".
		if (p->invflags & TEST_CHUNKS)
			std::printf(" !");
		print_chunk_list(p, numeric);
	}
}

// Ports are saved whenever their test was asked for, full range or not.
void save_port_test(const char *option, unsigned int lo, unsigned int hi, bool inverted)
{
	// Writes the kv::save_bang text, the option name, then the range joined by ':'.
	std::printf("%s %s %s", kv::save_bang(inverted), option, kv::port_range_text(lo, hi, ':').c_str());
}

void sctp_save(const void *, const kv_blob *blob)
{
	const sctp_payload *p = kv::payload<sctp_payload>(blob);
	if (p->present & TEST_SRC_PORTS)
		save_port_test("--sport", p->src_port_min, p->src_port_max, p->invflags & TEST_SRC_PORTS);
	if (p->present & TEST_DST_PORTS)
		save_port_test("--dport", p->dst_port_min, p->dst_port_max, p->invflags & TEST_DST_PORTS);
	if (p->present & TEST_CHUNKS) {
		std::printf("%s --chunk-types", kv::save_bang(p->invflags & TEST_CHUNKS));
		// Passes numeric 0 so chunks are saved by name, in the form parse reads back.
		print_chunk_list(p, 0);
	}
}

int sctp_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const sctp_payload *p = kv::payload<sctp_payload>(params->blob);
	// The successor language has no chunk-type test: leaving it out would
	// match more packets than the rule does.
	if (p->present == 0 || (p->present & TEST_CHUNKS))
		return 0;
	// Reached only with a port test and no chunk test. Each port clause follows "sctp ", and the
	// second one is led by sep.
	kv_xlate_add(xl, "sctp ");
	const char *sep = "";
	if (p->present & TEST_SRC_PORTS) {
		kv_xlate_add(xl, "sport%s %s", p->invflags & TEST_SRC_PORTS ? " !=" : "",
			     kv::port_range_text(p->src_port_min, p->src_port_max).c_str());
		sep = " ";
	}
	if (p->present & TEST_DST_PORTS)
		kv_xlate_add(xl, "%sdport%s %s", sep, p->invflags & TEST_DST_PORTS ? " !=" : "",
			     kv::port_range_text(p->dst_port_min, p->dst_port_max).c_str());
	return 1;
}

// Getopt-style hooks: parse_legacy with sctp_options, plus sctp_init to mark the flag slots free.
kv_match sctp_match = KV_MATCH(.name = "sctp", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(sctp_payload), .help = sctp_help,
			       .init = sctp_init, .parse_legacy = sctp_parse, .print = sctp_print, .save = sctp_save,
			       .legacy_options = sctp_options, .translate = sctp_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_sctp_init) { kv::register_records(sctp_match); }
