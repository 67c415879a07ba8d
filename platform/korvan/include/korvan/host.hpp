// The host side of libkorvan: what a host tool (kvrule) uses to load
// plug-ins, build rules through them and list stored blobs.  Plug-ins never
// include this; their contract is korvan/korvan.h.
#pragma once

#include "korvan.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvan {

// ---- Environment -----------------------------------------------------------

void set_program_name(const char *name);
// "FILE:LINE: " put between the program name and every fatal message, for
// the rules of a file; kept as its two parts, so that the text is only put
// together for a message.
void set_error_line(const std::string &file, unsigned long line);
void clear_error_line();
// Family of the rules being built; address option types convert for it.
void set_rule_family(uint16_t family);

const char *family_name(uint16_t family);

// ---- Registered records ----------------------------------------------------

enum class Kind { match, target };
const char *kind_name(Kind kind);

// A read-only view of one registered record of either kind.
struct Record {
	Kind kind;
	kv_match *match = nullptr;   // set for Kind::match
	kv_target *target = nullptr; // set for Kind::target

	const char *name;
	const char *kernel_name;
	uint8_t revision;
	uint8_t record_flags;
	uint16_t family;
	uint64_t payload_size;
	uint64_t compare_size;
	uint64_t user_data_size;
	void (*help)(void);
	void (*init)(kv_blob *);
	int (*parse_legacy)(int, char **, int, uint32_t *, const void *, kv_blob **);
	void (*final_check_legacy)(uint32_t);
	void (*print)(const void *, const kv_blob *, int);
	void (*save)(const void *, const kv_blob *);
	const char *(*alias)(const kv_blob *);
	const struct option *legacy_options;
	void (*parse)(kv_option_call *);
	void (*final_check)(kv_final_check_call *);
	const kv_option_entry *options;
	int (*translate)(kv_xlate_buffer *, const kv_xlate_params *);

	// The name written into blob headers.
	const char *blob_name() const { return kernel_name ? kernel_name : name; }
	bool is_alias() const { return (record_flags & KV_RECORD_ALIAS) != 0; }
};

// Every accepted record, in registration order.
const std::vector<const Record *> &registered_records();

// The record a rule of `family` uses for `name`: the given revision, or the
// highest one usable; a record of the family itself wins over an
// unspecified-family record of the same name and revision.
const Record *find_record(Kind kind, const std::string &name, uint16_t family, int revision = -1);

// The record under which a stored blob is listed, after the alias rule.
const Record *find_listing_record(Kind kind, const kv_blob *blob, uint16_t family);

// ---- Plug-ins ----------------------------------------------------------------

class PluginLoader {
public:
	PluginLoader(std::string dir, uint16_t family);

	// --plugin-dir, else $KORVAN_PLUGIN_DIR, else next to the executable.
	static std::string default_dir();

	// Makes sure a record `name` of `kind` is registered; fatal if not.
	void require(Kind kind, const std::string &name);
	// Like require, but false when no plug-in of the directory registers
	// `name` for the loader's family.
	bool provides(Kind kind, const std::string &name);
	// Loads every plug-in file of the directory.
	void load_all();
	// For "-j NAME": true when NAME is a target for the loader's family.
	// False for a user chain, decided from the plug-in file names alone,
	// so that a chain jump does not load every plug-in; known_elsewhere
	// is set when a plug-in of another family has the target.
	bool provides_target_or_is_chain(const std::string &name, bool &known_elsewhere);

	const std::string &dir() const { return dir_; }

private:
	bool load_file(const std::string &file);
	// The plug-in files of the directory (libkv*.so), read once.
	const std::set<std::string> &files();
	// The file of a record that lives in a plug-in named for another
	// record, else null.
	static const char *home_file(Kind kind, const std::string &name);
	std::string dir_;
	uint16_t family_;
	std::vector<std::string> loaded_;
	std::set<std::string> files_;
	bool files_read_ = false;
	bool all_loaded_ = false;
};

// ---- Blobs -------------------------------------------------------------------

struct FreeBlob {
	void operator()(kv_blob *blob) const { std::free(blob); }
};
using BlobPtr = std::unique_ptr<kv_blob, FreeBlob>;

// Zero-filled blob of 32 + payload_size bytes with its header, after init.
BlobPtr create_blob(const Record &record);

// A copy of `size` bytes of stored blob data; fatal if it is no valid blob
// for a record (too short, wrong blob_size).
BlobPtr copy_blob(const unsigned char *data, size_t size);

// ---- Building rules ------------------------------------------------------------

using Entry = std::array<unsigned char, KV_ENTRY_SIZE>;

// The host's own fields of the IPv4 and IPv6 rule entries, in the kernel's
// layout for those families (the protocol offsets are korvan.h's): source
// and destination address and mask, the interface names with their
// wildcard masks, a flags byte and the inversion byte of the entry parts.
struct EntryLayout {
	int address_size; // 4 or 16
	int src, dst, src_mask, dst_mask;
	int in_name, out_name, in_mask, out_mask; // KV_IFNAMSIZ bytes each
	int protocol;
	int flags;    // u8
	int invflags; // u8, the ENTRY_INV_* bits
};
constexpr EntryLayout ipv4_entry_layout{4, 0, 4, 8, 12, 16, 32, 48, 64, KV_ENTRY_IPV4_PROTO_OFFSET, 82, 83};
constexpr EntryLayout ipv6_entry_layout{16, 0, 16, 32, 48, 64, 80, 96, 112, KV_ENTRY_IPV6_PROTO_OFFSET, 131, 132};
constexpr unsigned char ENTRY_INV_IN = 0x01;
constexpr unsigned char ENTRY_INV_OUT = 0x02;
constexpr unsigned char ENTRY_INV_SRC = 0x08;
constexpr unsigned char ENTRY_INV_DST = 0x10;
constexpr unsigned char ENTRY_INV_PROTO = 0x40;
// IPv6 flags byte: the protocol is tested (a non-zero -p was given).
constexpr unsigned char ENTRY_IPV6_FLAG_PROTO = 0x01;

// The layout of `family`'s entry, or null for rules without these fields
// (bridge, ARP).
const EntryLayout *entry_layout(uint16_t family);

// A rule's target when it is no plug-in: a standard verdict (ACCEPT, DROP,
// RETURN; QUEUE for IPv4 and IPv6, CONTINUE for bridge rules) or a jump to a
// user chain.
struct Verdict {
	bool chain = false;
	std::string name;
	bool operator==(const Verdict &) const = default;
};

struct BuiltExtension {
	const Record *record = nullptr;
	BlobPtr blob;
};

struct Rule {
	uint16_t family = KV_FAMILY_IPV4;
	Entry entry{};
	bool has_protocol = false;
	bool protocol_inverted = false;
	unsigned int protocol = 0;
	std::vector<BuiltExtension> matches;
	std::optional<BuiltExtension> target;
	std::optional<Verdict> verdict; // set instead of target
};

struct RuleOptions {
	uint16_t family = KV_FAMILY_IPV4;
	std::map<std::string, int> revisions; // NAME -> revision to use
	PluginLoader *loader = nullptr;
	Entry entry{}; // starting contents of the rule entry
};

// Builds a rule from its words:
//   [entry part]... { -m NAME [[!] --option [arg]...] }... [ -j NAME [options...] ]
// Entry parts, each at most once, anywhere outside an extension's options:
//   [!] -p PROTO, [!] -s ADDR[/PREFIX|/MASK], [!] -d ADDR[/PREFIX|/MASK],
//   [!] -i IFNAME[+], [!] -o IFNAME[+] (-s, -d, -i, -o: IPv4 and IPv6 rules)
// "-j NAME" is a standard verdict, a registered target, or else a user chain.
// Every error ends the tool through kv_params.
Rule build_rule(const std::vector<std::string> &words, const RuleOptions &options);

// Splits one line into words: blanks separate, double and single quotes group,
// a backslash escapes the next character (inside double quotes: " and \).
// Returns false on an unterminated quote.
bool split_words(const std::string &line, std::vector<std::string> &words);

// Offset of the protocol field in the rule entry of `family`, or -1.
int entry_protocol_offset(uint16_t family);

// ---- Listing ------------------------------------------------------------------

// Runs fn with standard output going into the returned text.
std::string capture_stdout(const std::function<void()> &fn);
// Whether a capture first writes out what standard output holds (the
// default), so that messages a plug-in writes to standard error land after
// it when both go to one file.  A tool whose two outputs go to different
// files turns it off: then the output is written in large blocks.
void set_capture_flushes(bool flushes);

// Bytes below 0x20 and 0x7f, which no option text may hold.
constexpr bool is_control_byte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A listing is one line of plain text: a control byte that a stored blob
// carries (one read back, never one parsed here) is written as "\xHH", so
// that it can neither break the line nor drive a terminal.  print_fragment,
// save_fragment and translate_fragment return their text through it.
std::string listing_text(std::string text);

std::string print_fragment(const Record &record, const void *entry, const kv_blob *blob, bool numeric);
std::string save_fragment(const Record &record, const void *entry, const kv_blob *blob);
// False when the record has no translate or it returned 0.
bool translate_fragment(const Record &record, const void *entry, const kv_blob *blob, bool numeric, bool escape_quotes,
			std::string &out);

// The record a built or stored extension is listed under (alias rule applied).
const Record &listing_record(const BuiltExtension &ext, uint16_t family);

std::string blob_hex(const kv_blob *blob);
// Lower- or upper-case hex digits, an even number of them.
bool parse_hex(const std::string &text, std::vector<unsigned char> &bytes);

// Rule-level forms: the text after "print:", "save:" and "translate:".
std::string rule_blob_text(const Rule &rule);
std::string rule_print_text(const Rule &rule, bool numeric);
std::string rule_save_text(const Rule &rule);
// nullopt when some extension cannot be translated; escape_quotes is passed
// to every extension in its translation params.
std::optional<std::string> rule_translate_text(const Rule &rule, bool numeric, bool escape_quotes = false);

// True when both rules' blobs agree in kind, header, the first compare_size
// payload bytes and any bytes a blob grew beyond its payload size.
bool same_blobs(const Rule &a, const Rule &b, std::string *why = nullptr);
// same_blobs, and the rule entries and verdicts agree as well.
bool same_rules(const Rule &a, const Rule &b, std::string *why = nullptr);

// A word as a rule line writes it: quoted when it holds blanks, quotes,
// backslashes or nothing at all (split_words reads it back).
std::string quote_word(const std::string &word);

} // namespace korvan
