// Building a rule through its plug-ins (blob creation, both parse protocols,
// the checks before the final check) and listing rules (print, save,
// translate, blob text).
#include "internal.hpp"
#include "korvan/host.hpp"

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <netdb.h>

using korvan::detail::fail;

namespace korvan {
namespace {

// The option of an "--name" or "--name=value" word.
struct OptionWord {
	std::string name;
	const char *inline_value = nullptr; // points into the word after '='
};

OptionWord split_option_word(char *word)
{
	OptionWord w;
	const char *body = word + 2;
	if (const char *eq = std::strchr(body, '=')) {
		w.name.assign(body, static_cast<size_t>(eq - body));
		w.inline_value = eq + 1;
	} else {
		w.name = body;
	}
	return w;
}

// One match or target of a rule while its options are parsed.
class ExtensionBuilder {
public:
	ExtensionBuilder(const Record &record, const void *entry)
	    : record_(record)
	    , entry_(entry)
	    , blob_(create_blob(record).release())
	{
		if (record.user_data_size > 0)
			user_data_.reset(korvan_calloc(1, record.user_data_size));
		if (record.options)
			check_table();
		if (record.target)
			record.target->used = 1;
	}

	// Handles the option word argv[index]; returns the next word to read.
	int option(std::vector<char *> &argv, int index, bool invert)
	{
		if (record_.options)
			return table_option(argv, index, invert);
		if (record_.legacy_options && record_.parse_legacy)
			return legacy_option(argv, index, invert);
		fail(KV_PARAMETER_PROBLEM, "%s: unknown option \"%s\"", record_.name, argv[index]);
	}

	// Host checks of the option table, then the extension's final check.
	void finish()
	{
		if (record_.options)
			check_combinations();
		void *payload = KV_BLOB_PAYLOAD(blob_);
		if (record_.final_check_legacy)
			record_.final_check_legacy(legacy_flags_);
		if (record_.final_check) {
			kv_final_check_call call{};
			call.extension_name = record_.name;
			call.payload = payload;
			call.user_data = user_data_.get();
			call.seen = record_.options ? seen_ : legacy_flags_;
			record_.final_check(&call);
		}
	}

	BuiltExtension release()
	{
		BuiltExtension built{&record_, BlobPtr(blob_)};
		blob_ = nullptr;
		return built;
	}

	ExtensionBuilder(const ExtensionBuilder &) = delete;
	ExtensionBuilder &operator=(const ExtensionBuilder &) = delete;
	~ExtensionBuilder() { std::free(blob_); }

private:
	struct FreeMemory {
		void operator()(void *p) const { std::free(p); }
	};

	// Ids above 31 have no seen bit; such a table is a plug-in fault.
	void check_table() const
	{
		for (const kv_option_entry *e = record_.options; e->name; ++e)
			if (e->id > 31)
				fail(KV_OTHER_PROBLEM, "%s: option \"--%s\" has id %u (above 31)", record_.name,
				     e->name, e->id);
	}

	const kv_option_entry *entry_by_name(const std::string &name) const
	{
		for (const kv_option_entry *e = record_.options; e->name; ++e)
			if (name == e->name)
				return e;
		return nullptr;
	}

	const char *name_of_bits(uint32_t bits) const
	{
		for (const kv_option_entry *e = record_.options; e->name; ++e)
			if (bits & (1u << e->id))
				return e->name;
		return "?";
	}

	// Arguments reach listings and saved rule lines, which must stay one
	// line of plain text each: an argument with a control byte is refused
	// once the extension has seen it (some refuse it with words of their own).
	void refuse_control_bytes(const char *option, const char *text) const
	{
		if (text != nullptr && std::any_of(text, text + std::strlen(text), is_control_byte))
			fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" may not contain control characters",
			     record_.name, option);
	}

	// After a callback, which may have replaced the blob through &blob_.
	void check_blob() const
	{
		if (blob_ == nullptr || blob_->blob_size < KV_BLOB_HEADER_SIZE + record_.payload_size)
			fail(KV_OTHER_PROBLEM, "%s: the parse left no usable blob", record_.name);
	}

	int table_option(std::vector<char *> &argv, int index, bool invert)
	{
		int argc = static_cast<int>(argv.size()) - 1;
		OptionWord w = split_option_word(argv[index]);
		const kv_option_entry *e = entry_by_name(w.name);
		if (e == nullptr)
			fail(KV_PARAMETER_PROBLEM, "%s: unknown option \"%s\"", record_.name, argv[index]);
		int next = index + 1;
		const char *arg = nullptr;
		if (e->type == OPT_NONE) {
			if (w.inline_value)
				fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" takes no argument", record_.name,
				     e->name);
		} else if (w.inline_value) {
			arg = w.inline_value;
		} else if (next < argc) {
			arg = argv[next++];
		} else {
			fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" requires an argument", record_.name, e->name);
		}
		if (invert && !(e->flags & OPTF_INVERT))
			fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" cannot be inverted", record_.name, e->name);
		uint32_t bit = 1u << e->id;
		if ((given_ & bit) && !(e->flags & OPTF_MULTI)) {
			if (std::strcmp(given_names_[e->id], e->name) == 0)
				fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" may be given only once", record_.name,
				     e->name);
			fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" repeats \"--%s\" (the same option)",
			     record_.name, e->name, given_names_[e->id]);
		}

		kv_option_call call{};
		call.arg = arg;
		call.extension_name = record_.name;
		call.entry = e;
		call.payload = KV_BLOB_PAYLOAD(blob_);
		call.seen = seen_;
		call.invert = invert;
		call.blob = &blob_;
		call.entry_context = entry_;
		call.user_data = user_data_.get();
		if (record_.parse)
			record_.parse(&call);
		else
			korvan_option_parse(&call); // a table of stored values only
		check_blob();
		refuse_control_bytes(e->name, arg);

		// Bits the callback added are kept for the next call and the checks.
		seen_ = call.seen | bit;
		given_ |= bit;
		given_names_[e->id] = e->name;
		return next;
	}

	int legacy_option(std::vector<char *> &argv, int index, bool invert)
	{
		int argc = static_cast<int>(argv.size()) - 1;
		OptionWord w = split_option_word(argv[index]);
		const struct option *o = record_.legacy_options;
		while (o->name && w.name != o->name)
			++o;
		if (o->name == nullptr)
			fail(KV_PARAMETER_PROBLEM, "%s: unknown option \"%s\"", record_.name, argv[index]);

		// Leave optarg and optind as getopt_long would for this word.
		int next = index + 1;
		// The bridge tool writes a negated value "--option ! value", and its
		// listing is its saved form: bridge records take "!" there too.
		if (o->has_arg == required_argument && !w.inline_value && record_.family == KV_FAMILY_BRIDGE &&
		    next + 1 < argc && std::strcmp(argv[next], "!") == 0) {
			if (invert)
				fail(KV_PARAMETER_PROBLEM, "multiple \"!\" flags not allowed");
			invert = true;
			++next;
		}
		optarg = nullptr;
		if (o->has_arg == required_argument) {
			if (w.inline_value)
				optarg = const_cast<char *>(w.inline_value);
			else if (next < argc)
				optarg = argv[next++];
			else
				fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" requires an argument", record_.name,
				     o->name);
		} else if (o->has_arg == optional_argument) {
			optarg = const_cast<char *>(w.inline_value);
		} else if (w.inline_value) {
			fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" takes no argument", record_.name, o->name);
		}
		optind = next;

		int handled = record_.parse_legacy(o->val, argv.data(), invert ? 1 : 0, &legacy_flags_, entry_, &blob_);
		check_blob();
		if (!handled)
			fail(KV_PARAMETER_PROBLEM, "%s: unknown option \"%s\"", record_.name, argv[index]);
		// A two-word option advanced optind over its second word.
		if (optind < next || optind > argc)
			fail(KV_OTHER_PROBLEM, "%s: option \"--%s\" left the argument index outside the rule",
			     record_.name, o->name);
		if (w.inline_value)
			refuse_control_bytes(o->name, w.inline_value);
		for (int word = index + 1; word < optind; ++word)
			refuse_control_bytes(o->name, argv[word]);
		return optind;
	}

	void check_combinations() const
	{
		for (const kv_option_entry *e = record_.options; e->name; ++e) {
			uint32_t bit = 1u << e->id;
			if ((e->flags & OPTF_MANDATORY) && !(seen_ & bit))
				fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" must be specified", record_.name,
				     e->name);
			if (!(seen_ & bit))
				continue;
			if (uint32_t clash = seen_ & e->excludes & ~bit)
				fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" cannot be used with \"--%s\"",
				     record_.name, e->name, name_of_bits(clash));
			if (uint32_t missing = e->requires_ & ~seen_)
				fail(KV_PARAMETER_PROBLEM, "%s: option \"--%s\" requires \"--%s\"", record_.name,
				     e->name, name_of_bits(missing));
		}
	}

	const Record &record_;
	const void *entry_;
	kv_blob *blob_; // C allocator; callbacks may replace it (growing blobs)
	std::unique_ptr<void, FreeMemory> user_data_;
	uint32_t seen_ = 0;  // option table: carried between option calls
	uint32_t given_ = 0; // option table: ids the user gave
	const char *given_names_[32] = {};
	uint32_t legacy_flags_ = 0; // getopt style: the plug-in's own word
};

// The protocol database is read once per name or number: every rule of a
// large rule file names its protocol.
std::string protocol_text(unsigned int protocol)
{
	static std::map<unsigned int, std::string> cache;
	if (auto hit = cache.find(protocol); hit != cache.end())
		return hit->second;
	std::string text = std::to_string(protocol);
	if (protocol == 0)
		text = "all";
	else if (const protoent *p = getprotobynumber(static_cast<int>(protocol)))
		text = p->p_name;
	cache.emplace(protocol, text);
	return text;
}

unsigned int parse_protocol(const std::string &text)
{
	uint32_t number;
	if (korvan_strtoui(text.c_str(), nullptr, &number, 0, 255))
		return number;
	std::string lower = text;
	for (char &c : lower)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	if (lower == "all")
		return 0;
	static std::map<std::string, unsigned int> cache;
	if (auto hit = cache.find(lower); hit != cache.end())
		return hit->second;
	if (const protoent *p = getprotobyname(lower.c_str()); p && p->p_proto > 0 && p->p_proto <= 255) {
		cache.emplace(lower, static_cast<unsigned int>(p->p_proto));
		return static_cast<unsigned int>(p->p_proto);
	}
	fail(KV_PARAMETER_PROBLEM, "unknown protocol \"%s\" specified", text.c_str());
}

// An ARP rule's hardware-address-length test, "[!] --h-length LENGTH[/MASK]"
// as the ARP rule tool writes it; it lives in the rule entry, where the ARP
// mangle target reads it.  A mask of 0 would test nothing and is refused.
void set_hardware_length(Entry &entry, const char *text, bool invert)
{
	std::string length = text, mask = "255";
	if (size_t slash = length.find('/'); slash != std::string::npos) {
		mask = length.substr(slash + 1);
		length.resize(slash);
	}
	uint32_t value, mask_value;
	if (!korvan_strtoui(length.c_str(), nullptr, &value, 0, 255) ||
	    !korvan_strtoui(mask.c_str(), nullptr, &mask_value, 1, 255))
		fail(KV_PARAMETER_PROBLEM, "bad hardware length \"%s\" (LENGTH[/MASK], length 0-255, mask 1-255)",
		     text);
	entry[KV_ENTRY_ARP_HLEN_OFFSET] = static_cast<unsigned char>(value);
	entry[KV_ENTRY_ARP_HLEN_MASK_OFFSET] = static_cast<unsigned char>(mask_value);
	uint16_t invflags;
	std::memcpy(&invflags, entry.data() + KV_ENTRY_ARP_INVFLAGS_OFFSET, sizeof invflags);
	invflags = static_cast<uint16_t>(invert ? invflags | KV_ENTRY_ARP_INV_HLEN : invflags & ~KV_ENTRY_ARP_INV_HLEN);
	std::memcpy(entry.data() + KV_ENTRY_ARP_INVFLAGS_OFFSET, &invflags, sizeof invflags);
}

// The save text of an ARP rule's hardware-length test, from the rule entry
// (so a test preset with --entry is saved as well); empty without a test.
std::string hardware_length_text(const Entry &entry)
{
	unsigned int length = entry[KV_ENTRY_ARP_HLEN_OFFSET], mask = entry[KV_ENTRY_ARP_HLEN_MASK_OFFSET];
	if (mask == 0)
		return {};
	uint16_t invflags;
	std::memcpy(&invflags, entry.data() + KV_ENTRY_ARP_INVFLAGS_OFFSET, sizeof invflags);
	std::string text = (invflags & KV_ENTRY_ARP_INV_HLEN) ? " ! --h-length " : " --h-length ";
	text += std::to_string(length);
	if (mask != 0xff) {
		char hex[8];
		std::snprintf(hex, sizeof hex, "/0x%x", mask);
		text += hex;
	}
	return text;
}

// The bridge tool's listing is its saved form: a bridge record without a
// save is saved as its print text, which starts without a blank and may end
// with some.
std::string print_as_save(const Record &record, const void *entry, const kv_blob *blob)
{
	std::string text = print_fragment(record, entry, blob, true);
	text.erase(text.find_last_not_of(' ') + 1);
	if (!text.empty() && text.front() != ' ')
		text.insert(0, 1, ' ');
	return text;
}

} // namespace

int entry_protocol_offset(uint16_t family)
{
	switch (family) {
	case KV_FAMILY_IPV4:
		return KV_ENTRY_IPV4_PROTO_OFFSET;
	case KV_FAMILY_IPV6:
		return KV_ENTRY_IPV6_PROTO_OFFSET;
	default:
		return -1;
	}
}

BlobPtr create_blob(const Record &record)
{
	size_t size = KV_BLOB_HEADER_SIZE + record.payload_size;
	BlobPtr blob(static_cast<kv_blob *>(korvan_calloc(1, size)));
	blob->blob_size = static_cast<uint16_t>(size);
	std::strncpy(blob->name, record.blob_name(), KV_BLOB_NAME_SIZE - 1);
	blob->revision = record.revision;
	if (record.init)
		record.init(blob.get());
	return blob;
}

BlobPtr copy_blob(const unsigned char *data, size_t size)
{
	if (size < KV_BLOB_HEADER_SIZE || size > 0xffff)
		fail(KV_PARAMETER_PROBLEM, "a stored blob of %zu bytes cannot hold a blob header", size);
	uint16_t blob_size;
	std::memcpy(&blob_size, data, sizeof blob_size);
	if (blob_size != size)
		fail(KV_PARAMETER_PROBLEM, "the stored blob has %zu bytes but its header says %u", size, blob_size);
	if (std::memchr(data + 2, '\0', KV_BLOB_NAME_SIZE) == nullptr)
		fail(KV_PARAMETER_PROBLEM, "the stored blob's name is not terminated");
	BlobPtr blob(static_cast<kv_blob *>(korvan_calloc(1, size)));
	std::memcpy(blob.get(), data, size);
	return blob;
}

Rule build_rule(const std::vector<std::string> &words, const RuleOptions &options)
{
	if (options.loader == nullptr)
		fail(KV_OTHER_PROBLEM, "rule built without a plug-in loader");
	set_rule_family(options.family);
	Rule rule;
	rule.family = options.family;
	rule.entry = options.entry;

	// An argument vector the way getopt-style plug-ins index it.
	std::vector<std::string> texts = words;
	std::vector<char *> argv;
	static char program[] = "kvrule";
	argv.push_back(program);
	for (std::string &t : texts)
		argv.push_back(t.data());
	argv.push_back(nullptr);
	int argc = static_cast<int>(argv.size()) - 1;

	std::optional<ExtensionBuilder> current;
	Kind current_kind = Kind::match;
	auto close_current = [&] {
		if (!current)
			return;
		current->finish();
		BuiltExtension built = current->release();
		if (current_kind == Kind::match)
			rule.matches.push_back(std::move(built));
		else
			rule.target = std::move(built);
		current.reset();
	};

	bool invert = false;
	bool has_hardware_length = false;
	for (int i = 1; i < argc;) {
		std::string word = argv[i];
		if (word == "!") {
			if (invert)
				fail(KV_PARAMETER_PROBLEM, "multiple \"!\" flags not allowed");
			invert = true;
			++i;
			continue;
		}
		if (word == "-p" || word == "--protocol") {
			close_current();
			if (i + 1 >= argc)
				fail(KV_PARAMETER_PROBLEM, "\"%s\" requires a protocol", word.c_str());
			int offset = entry_protocol_offset(rule.family);
			if (offset < 0)
				fail(KV_PARAMETER_PROBLEM, "\"-p\" is not available for %s rules",
				     family_name(rule.family));
			if (rule.has_protocol)
				fail(KV_PARAMETER_PROBLEM, "only one \"-p\" allowed");
			rule.protocol = parse_protocol(argv[i + 1]);
			rule.has_protocol = true;
			rule.protocol_inverted = invert;
			uint16_t proto = static_cast<uint16_t>(rule.protocol);
			std::memcpy(rule.entry.data() + offset, &proto, sizeof proto);
			invert = false;
			i += 2;
			continue;
		}
		if (rule.family == KV_FAMILY_ARP && (word == "--h-length" || word == "-l")) {
			close_current();
			if (i + 1 >= argc)
				fail(KV_PARAMETER_PROBLEM, "\"%s\" requires a length", word.c_str());
			if (has_hardware_length)
				fail(KV_PARAMETER_PROBLEM, "only one \"--h-length\" allowed");
			set_hardware_length(rule.entry, argv[i + 1], invert);
			has_hardware_length = true;
			invert = false;
			i += 2;
			continue;
		}
		bool is_match = word == "-m" || word == "--match";
		bool is_target = word == "-j" || word == "--jump";
		if (is_match || is_target) {
			if (invert)
				fail(KV_PARAMETER_PROBLEM, "\"!\" cannot stand before \"%s\"", word.c_str());
			close_current();
			if (i + 1 >= argc)
				fail(KV_PARAMETER_PROBLEM, "\"%s\" requires an extension name", word.c_str());
			std::string name = argv[i + 1];
			Kind kind = is_match ? Kind::match : Kind::target;
			if (kind == Kind::target && rule.target)
				fail(KV_PARAMETER_PROBLEM, "only one target (\"-j\") per rule");
			options.loader->require(kind, name);
			int revision = -1;
			if (auto r = options.revisions.find(name); r != options.revisions.end())
				revision = r->second;
			const Record *record = find_record(kind, name, rule.family, revision);
			if (record == nullptr)
				fail(KV_PARAMETER_PROBLEM, "%s \"%s\" has no revision %d for %s rules", kind_name(kind),
				     name.c_str(), revision, family_name(rule.family));
			current.emplace(*record, rule.entry.data());
			current_kind = kind;
			i += 2;
			continue;
		}
		if (current && word.size() > 2 && word.compare(0, 2, "--") == 0) {
			i = current->option(argv, i, invert);
			invert = false;
			continue;
		}
		if (!current && word.compare(0, 1, "-") == 0)
			fail(KV_PARAMETER_PROBLEM, "unknown argument \"%s\" (no -m or -j before it)", word.c_str());
		fail(KV_PARAMETER_PROBLEM, "unexpected argument \"%s\"", word.c_str());
	}
	if (invert)
		fail(KV_PARAMETER_PROBLEM, "\"!\" at the end of the rule");
	close_current();
	return rule;
}

bool split_words(const std::string &line, std::vector<std::string> &words)
{
	words.clear();
	std::string word;
	bool in_word = false;
	for (size_t i = 0; i < line.size(); ++i) {
		char c = line[i];
		if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
			if (in_word)
				words.push_back(word);
			word.clear();
			in_word = false;
		} else if (c == '"') {
			in_word = true;
			for (++i;; ++i) {
				if (i >= line.size())
					return false;
				if (line[i] == '"')
					break;
				if (line[i] == '\\' && i + 1 < line.size() &&
				    (line[i + 1] == '"' || line[i + 1] == '\\'))
					++i;
				word += line[i];
			}
		} else if (c == '\'') {
			in_word = true;
			size_t end = line.find('\'', i + 1);
			if (end == std::string::npos)
				return false;
			word.append(line, i + 1, end - i - 1);
			i = end;
		} else if (c == '\\' && i + 1 < line.size()) {
			in_word = true;
			word += line[++i];
		} else {
			in_word = true;
			word += c;
		}
	}
	if (in_word)
		words.push_back(word);
	return true;
}

// ---- Listing -----------------------------------------------------------------

std::string capture_stdout(const std::function<void()> &fn)
{
	std::fflush(stdout);
	char *buffer = nullptr;
	size_t length = 0;
	FILE *memory = open_memstream(&buffer, &length);
	if (memory == nullptr)
		fail(KV_OTHER_PROBLEM, "Out of memory\n");
	FILE *saved = stdout;
	stdout = memory;
	try {
		fn();
	} catch (...) {
		// A fatal error that throws (in-process tests and fuzzers) must
		// not leave standard output pointing at the discarded buffer.
		stdout = saved;
		std::fclose(memory);
		std::free(buffer);
		throw;
	}
	std::fflush(memory);
	stdout = saved;
	std::fclose(memory);
	std::string text(buffer, length);
	std::free(buffer);
	return text;
}

std::string listing_text(std::string text)
{
	if (std::none_of(text.begin(), text.end(), is_control_byte))
		return text;
	std::string escaped;
	for (char c : text) {
		if (is_control_byte(c)) {
			char hex[5];
			std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
			escaped += hex;
		} else {
			escaped += c;
		}
	}
	return escaped;
}

std::string print_fragment(const Record &record, const void *entry, const kv_blob *blob, bool numeric)
{
	if (record.print == nullptr)
		return {};
	return listing_text(capture_stdout([&] { record.print(entry, blob, numeric ? 1 : 0); }));
}

std::string save_fragment(const Record &record, const void *entry, const kv_blob *blob)
{
	if (record.save == nullptr)
		return {};
	return listing_text(capture_stdout([&] { record.save(entry, blob); }));
}

bool translate_fragment(const Record &record, const void *entry, const kv_blob *blob, bool numeric, bool escape_quotes,
			std::string &out)
{
	out.clear();
	if (record.translate == nullptr)
		return false;
	kv_xlate_buffer buffer;
	kv_xlate_params params{};
	params.entry_context = entry;
	params.blob = blob;
	params.numeric = numeric ? 1 : 0;
	params.escape_quotes = escape_quotes;
	if (record.translate(&buffer, &params) == 0)
		return false;
	out = listing_text(std::move(buffer.text));
	return true;
}

const Record &listing_record(const BuiltExtension &ext, uint16_t family)
{
	const Record *r = find_listing_record(ext.record->kind, ext.blob.get(), family);
	return r ? *r : *ext.record;
}

std::string blob_hex(const kv_blob *blob)
{
	static const char digits[] = "0123456789abcdef";
	const auto *bytes = reinterpret_cast<const unsigned char *>(blob);
	std::string text;
	text.reserve(blob->blob_size * 2u);
	for (size_t i = 0; i < blob->blob_size; ++i) {
		text += digits[bytes[i] >> 4];
		text += digits[bytes[i] & 0xf];
	}
	return text;
}

bool parse_hex(const std::string &text, std::vector<unsigned char> &bytes)
{
	bytes.clear();
	if (text.size() % 2 != 0)
		return false;
	for (size_t i = 0; i < text.size(); i += 2) {
		unsigned long v;
		if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
		    !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
		    !detail::whole_hex(text.substr(i, 2).c_str(), 0xff, &v))
			return false;
		bytes.push_back(static_cast<unsigned char>(v));
	}
	return true;
}

namespace {

template <typename Fn> void for_each_extension(const Rule &rule, Fn fn)
{
	for (const BuiltExtension &m : rule.matches)
		fn(m, "-m");
	if (rule.target)
		fn(*rule.target, "-j");
}

} // namespace

std::string rule_blob_text(const Rule &rule)
{
	std::string text;
	for_each_extension(rule, [&](const BuiltExtension &ext, const char *) {
		text += ' ';
		text += blob_hex(ext.blob.get());
	});
	return text;
}

std::string rule_print_text(const Rule &rule, bool numeric)
{
	std::string text;
	for_each_extension(rule, [&](const BuiltExtension &ext, const char *) {
		text += print_fragment(listing_record(ext, rule.family), rule.entry.data(), ext.blob.get(), numeric);
	});
	return text;
}

std::string rule_save_text(const Rule &rule)
{
	std::string text;
	if (rule.has_protocol)
		text += (rule.protocol_inverted ? " ! -p " : " -p ") + protocol_text(rule.protocol);
	if (rule.family == KV_FAMILY_ARP)
		text += hardware_length_text(rule.entry);
	for_each_extension(rule, [&](const BuiltExtension &ext, const char *flag) {
		const Record &r = listing_record(ext, rule.family);
		text += std::string(" ") + flag + " " + r.name;
		if (r.save == nullptr && rule.family == KV_FAMILY_BRIDGE)
			text += print_as_save(r, rule.entry.data(), ext.blob.get());
		else
			text += save_fragment(r, rule.entry.data(), ext.blob.get());
	});
	return text;
}

std::optional<std::string> rule_translate_text(const Rule &rule, bool numeric, bool escape_quotes)
{
	std::string text;
	bool ok = true;
	for_each_extension(rule, [&](const BuiltExtension &ext, const char *) {
		std::string piece;
		if (!ok)
			return;
		if (!translate_fragment(listing_record(ext, rule.family), rule.entry.data(), ext.blob.get(), numeric,
					escape_quotes, piece)) {
			ok = false;
			return;
		}
		if (piece.empty())
			return;
		if (!text.empty())
			text += ' ';
		text += piece;
	});
	if (!ok)
		return std::nullopt;
	return text;
}

bool same_blobs(const Rule &a, const Rule &b, std::string *why)
{
	auto differ = [&](std::string reason) {
		if (why)
			*why = std::move(reason);
		return false;
	};
	if (a.matches.size() != b.matches.size() || a.target.has_value() != b.target.has_value())
		return differ("different number of extensions");
	auto same = [&](const BuiltExtension &x, const BuiltExtension &y) {
		const kv_blob *p = x.blob.get(), *q = y.blob.get();
		if (x.record->kind != y.record->kind || std::memcmp(p, q, KV_BLOB_HEADER_SIZE) != 0)
			return false;
		const auto *pb = reinterpret_cast<const unsigned char *>(p) + KV_BLOB_HEADER_SIZE;
		const auto *qb = reinterpret_cast<const unsigned char *>(q) + KV_BLOB_HEADER_SIZE;
		if (std::memcmp(pb, qb, x.record->compare_size) != 0)
			return false;
		// Bytes a growing extension added beyond the payload size count too.
		size_t fixed = x.record->payload_size, total = p->blob_size - KV_BLOB_HEADER_SIZE;
		return total <= fixed || std::memcmp(pb + fixed, qb + fixed, total - fixed) == 0;
	};
	for (size_t i = 0; i < a.matches.size(); ++i)
		if (!same(a.matches[i], b.matches[i]))
			return differ(std::string("match ") + a.matches[i].record->name + " differs");
	if (a.target && !same(*a.target, *b.target))
		return differ(std::string("target ") + a.target->record->name + " differs");
	return true;
}

} // namespace korvan
