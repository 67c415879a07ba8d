// Building a rule through its plug-ins (blob creation, both parse protocols,
// the checks before the final check) and listing rules (print, save,
// translate, blob text).
#include "internal.hpp"
#include "korvan/host.hpp"

#include <algorithm>
#include <string_view>

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <strings.h>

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

	// True when `name` (without "--") is one of the extension's options.
	bool has_option(std::string_view name) const
	{
		if (record_.options)
			return entry_by_name(name) != nullptr;
		for (const struct option *o = record_.legacy_options; o && o->name; ++o)
			if (name == o->name)
				return true;
		return false;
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

	const kv_option_entry *entry_by_name(std::string_view name) const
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
		// listing is its saved form: bridge records take "!" there too. The
		// "!" is always the sign, also as the rule's last word: a value "!"
		// would save as a text that reads back as a negation.
		if (o->has_arg == required_argument && !w.inline_value && record_.family == KV_FAMILY_BRIDGE &&
		    next < argc && std::strcmp(argv[next], "!") == 0) {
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
	if (strcasecmp(text.c_str(), "all") == 0)
		return 0;
	if (int known = detail::protocol_number(text.c_str()); known > 0 && known <= 255)
		return static_cast<unsigned int>(known);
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

// ---- Entry parts of IPv4 and IPv6 rules: -s, -d, -i, -o -----------------------

enum class Part { src, dst, in, out };

struct PartInfo {
	const char *flag;  // as saved
	const char *label; // as printed
	unsigned char inv;
};

PartInfo part_info(Part part)
{
	switch (part) {
	case Part::src:
		return {"-s", "src", ENTRY_INV_SRC};
	case Part::dst:
		return {"-d", "dst", ENTRY_INV_DST};
	case Part::in:
		return {"-i", "in", ENTRY_INV_IN};
	case Part::out:
		break;
	}
	return {"-o", "out", ENTRY_INV_OUT};
}

void set_inverted(Entry &entry, const EntryLayout &layout, unsigned char bit, bool invert)
{
	unsigned char &inv = entry[static_cast<size_t>(layout.invflags)];
	inv = static_cast<unsigned char>(invert ? inv | bit : inv & ~bit);
}

bool is_inverted(const Entry &entry, const EntryLayout &layout, unsigned char bit)
{
	return (entry[static_cast<size_t>(layout.invflags)] & bit) != 0;
}

// "ADDR", "ADDR/PREFIX" or "ADDR/MASK", numeric only (a host name could
// stand for several addresses, which one rule cannot hold).  The address is
// stored masked.
void set_address(Entry &entry, const EntryLayout &layout, Part part, const char *flag, const std::string &text,
		 bool invert)
{
	const int size = layout.address_size;
	const int af = size == 4 ? AF_INET : AF_INET6;
	const char *family = size == 4 ? "IPv4" : "IPv6";
	std::string address = text, mask_text;
	bool has_mask = false;
	if (size_t slash = address.find('/'); slash != std::string::npos) {
		mask_text = address.substr(slash + 1);
		address.resize(slash);
		has_mask = true;
	}
	unsigned char addr[16] = {}, mask[16] = {};
	if (inet_pton(af, address.c_str(), addr) != 1)
		fail(KV_PARAMETER_PROBLEM, "\"%s\": \"%s\" is not a numeric %s address (names are not looked up)",
		     flag, text.c_str(), family);
	uint32_t prefix = static_cast<uint32_t>(size * 8);
	const bool prefix_given =
		has_mask && !mask_text.empty() && mask_text.find_first_not_of("0123456789") == std::string::npos;
	if (has_mask && (prefix_given ? !korvan_strtoui(mask_text.c_str(), nullptr, &prefix, 0,
							static_cast<uint32_t>(size * 8))
				      : inet_pton(af, mask_text.c_str(), mask) != 1))
		fail(KV_PARAMETER_PROBLEM, "\"%s\": bad mask \"%s\" (a prefix length 0-%d or an %s mask)", flag,
		     mask_text.c_str(), size * 8, family);
	if (!has_mask || prefix_given)
		for (uint32_t bit = 0; bit < prefix; ++bit)
			mask[bit / 8] = static_cast<unsigned char>(mask[bit / 8] | (0x80 >> (bit % 8)));
	for (int i = 0; i < size; ++i)
		addr[i] &= mask[i];
	const bool source = part == Part::src;
	std::memcpy(entry.data() + (source ? layout.src : layout.dst), addr, static_cast<size_t>(size));
	std::memcpy(entry.data() + (source ? layout.src_mask : layout.dst_mask), mask, static_cast<size_t>(size));
	set_inverted(entry, layout, part_info(part).inv, invert);
}

// Characters an interface name may not hold beyond those the host's
// interface parser refuses: none that would need quoting in a rule line or
// a translation.
bool plain_interface_name(const std::string &name)
{
	return !name.empty() && name[0] != '-' && name[0] != '!' &&
	       std::none_of(name.begin(), name.end(), [](char c) {
		       return is_control_byte(c) || c == '"' || c == '\'' || c == '\\' || c == ' ';
	       });
}

void set_interface(Entry &entry, const EntryLayout &layout, Part part, const char *flag, const std::string &text,
		   bool invert)
{
	if (!plain_interface_name(text))
		fail(KV_PARAMETER_PROBLEM, "\"%s\": invalid interface name \"%s\"", flag, text.c_str());
	char name[KV_IFNAMSIZ];
	unsigned char mask[KV_IFNAMSIZ];
	korvan_parse_interface(text.c_str(), name, mask);
	const bool in = part == Part::in;
	std::memcpy(entry.data() + (in ? layout.in_name : layout.out_name), name, KV_IFNAMSIZ);
	std::memcpy(entry.data() + (in ? layout.in_mask : layout.out_mask), mask, KV_IFNAMSIZ);
	set_inverted(entry, layout, part_info(part).inv, invert);
}

// An entry part as stored: present, inverted, and its text.
struct PartText {
	bool present = false;
	bool inverted = false;
	std::string text;      // save form: addresses always with "/prefix" or "/mask"
	std::string short_text; // print and translation: a single host without it
	bool wildcard_all = false; // "-i +": every interface
	bool mask_zero = false;    // an address with mask 0: every address
	bool plain_mask = true;    // the mask is a prefix
	std::string address, mask; // numeric, for a mask that is no prefix
};

// Whether the entry tests the part: it is inverted, or names an interface,
// or has an address or mask other than zero.  entry_part's text is built
// only for parts present.
bool part_present(const Entry &entry, const EntryLayout &layout, Part part)
{
	if (is_inverted(entry, layout, part_info(part).inv))
		return true;
	if (part == Part::in || part == Part::out)
		return entry[static_cast<size_t>(part == Part::in ? layout.in_name : layout.out_name)] != 0;
	const bool source = part == Part::src;
	const unsigned char *addr = entry.data() + (source ? layout.src : layout.dst);
	const unsigned char *mask = entry.data() + (source ? layout.src_mask : layout.dst_mask);
	const size_t size = static_cast<size_t>(layout.address_size);
	return std::any_of(addr, addr + size, [](unsigned char b) { return b != 0; }) ||
	       std::any_of(mask, mask + size, [](unsigned char b) { return b != 0; });
}

PartText address_part(const Entry &entry, const EntryLayout &layout, Part part)
{
	PartText t;
	const bool source = part == Part::src;
	const unsigned char *addr = entry.data() + (source ? layout.src : layout.dst);
	const unsigned char *mask = entry.data() + (source ? layout.src_mask : layout.dst_mask);
	const size_t size = static_cast<size_t>(layout.address_size);
	t.inverted = is_inverted(entry, layout, part_info(part).inv);
	if (!part_present(entry, layout, part))
		return t;
	t.present = true;
	t.mask_zero = std::all_of(mask, mask + size, [](unsigned char b) { return b == 0; });
	char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN];
	const int af = size == 4 ? AF_INET : AF_INET6;
	inet_ntop(af, addr, a, sizeof a);
	inet_ntop(af, mask, m, sizeof m);
	// The entry's bytes carry no alignment: copy the mask out first.
	int prefix;
	if (size == 4) {
		in_addr m4;
		std::memcpy(&m4, mask, sizeof m4);
		prefix = korvan_ipmask_to_cidr(&m4);
	} else {
		in6_addr m6;
		std::memcpy(&m6, mask, sizeof m6);
		prefix = korvan_ip6mask_to_cidr(&m6);
	}
	t.address = a;
	t.mask = m;
	t.plain_mask = prefix >= 0;
	std::string suffix = prefix >= 0 ? "/" + std::to_string(prefix) : std::string("/") + m;
	t.text = t.address + suffix;
	t.short_text = prefix == static_cast<int>(size * 8) ? t.address : t.text;
	return t;
}

PartText interface_part(const Entry &entry, const EntryLayout &layout, Part part)
{
	PartText t;
	const bool in = part == Part::in;
	const char *name = reinterpret_cast<const char *>(entry.data() + (in ? layout.in_name : layout.out_name));
	t.inverted = is_inverted(entry, layout, part_info(part).inv);
	if (!part_present(entry, layout, part))
		return t;
	t.text.assign(name, strnlen(name, KV_IFNAMSIZ));
	t.present = true;
	t.short_text = t.text;
	t.wildcard_all = t.text == "+";
	return t;
}

PartText entry_part(const Entry &entry, const EntryLayout &layout, Part part)
{
	return part == Part::src || part == Part::dst ? address_part(entry, layout, part)
						      : interface_part(entry, layout, part);
}

constexpr Part save_order[] = {Part::src, Part::dst, Part::in, Part::out};

// The successor language's text of one entry part: empty when it tests
// nothing, nullopt when it cannot be written there.
std::optional<std::string> part_translation(const PartText &t, Part part, const EntryLayout &layout)
{
	if (!t.present)
		return std::string();
	const char *neq = t.inverted ? "!= " : "";
	if (part == Part::in || part == Part::out) {
		// "+" alone is every interface: no test, and inverted none at all.
		if (t.wildcard_all)
			return t.inverted ? std::nullopt : std::optional<std::string>(std::string());
		if (!plain_interface_name(t.text))
			return std::nullopt;
		std::string name = t.text;
		if (name.back() == '+')
			name.back() = '*';
		return std::string(part == Part::in ? "iifname " : "oifname ") + neq + "\"" + name + "\"";
	}
	if (t.mask_zero)
		return t.inverted ? std::nullopt : std::optional<std::string>(std::string());
	std::string selector = std::string(layout.address_size == 4 ? "ip " : "ip6 ") +
			       (part == Part::src ? "saddr " : "daddr ");
	if (!t.plain_mask)
		return selector + "& " + t.mask + (t.inverted ? " != " : " == ") + t.address;
	return selector + neq + t.short_text;
}

// ---- Verdicts ----------------------------------------------------------------------

bool is_verdict_name(const std::string &name)
{
	return name == "ACCEPT" || name == "DROP" || name == "RETURN" || name == "QUEUE" || name == "CONTINUE";
}

bool verdict_of_family(const std::string &name, uint16_t family)
{
	if (name == "QUEUE")
		return family == KV_FAMILY_IPV4 || family == KV_FAMILY_IPV6;
	if (name == "CONTINUE")
		return family == KV_FAMILY_BRIDGE;
	return is_verdict_name(name);
}

// A user chain's name: letters, digits, "_", "-" and ".", starting with a
// letter, digit or "_", at most 28 characters.
bool valid_chain_name(const std::string &name)
{
	if (name.empty() || name.size() >= KV_BLOB_NAME_SIZE || name[0] == '-' || name[0] == '.')
		return false;
	return std::all_of(name.begin(), name.end(), [](char c) {
		return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
	});
}

bool registered_in_any_family(Kind kind, const std::string &name)
{
	return std::any_of(registered_records().begin(), registered_records().end(),
			   [&](const Record *r) { return r->kind == kind && name == r->name; });
}

std::optional<Part> entry_part_word(std::string_view word)
{
	if (word == "-s" || word == "--source")
		return Part::src;
	if (word == "-d" || word == "--destination")
		return Part::dst;
	if (word == "-i" || word == "--in-interface")
		return Part::in;
	if (word == "-o" || word == "--out-interface")
		return Part::out;
	return std::nullopt;
}

std::string verdict_translation(const Verdict &v)
{
	if (v.chain)
		return "jump " + v.name;
	if (v.name == "QUEUE")
		return "queue num 0";
	std::string lower = v.name;
	for (char &c : lower)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return lower;
}

} // namespace

const EntryLayout *entry_layout(uint16_t family)
{
	switch (family) {
	case KV_FAMILY_IPV4:
		return &ipv4_entry_layout;
	case KV_FAMILY_IPV6:
		return &ipv6_entry_layout;
	default:
		return nullptr;
	}
}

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

	// An argument vector the way getopt-style plug-ins index it, over a
	// copy of the words (one block, each word ending in a zero byte) that
	// the plug-ins may write into.
	size_t text_size = 0;
	for (const std::string &w : words)
		text_size += w.size() + 1;
	std::vector<char> texts(text_size);
	std::vector<char *> argv;
	argv.reserve(words.size() + 2);
	static char program[] = "kvrule";
	argv.push_back(program);
	size_t at = 0;
	for (const std::string &w : words) {
		std::copy(w.begin(), w.end(), texts.begin() + static_cast<std::ptrdiff_t>(at));
		argv.push_back(texts.data() + at);
		at += w.size() + 1;
	}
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
	unsigned parts_given = 0; // 1 << Part
	int verdict_index = -1;    // the word "-j" of a verdict
	for (int i = 1; i < argc;) {
		const std::string_view word = argv[i];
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
				fail(KV_PARAMETER_PROBLEM, "\"%s\" requires a protocol", argv[i]);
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
			const EntryLayout &layout = *entry_layout(rule.family);
			set_inverted(rule.entry, layout, ENTRY_INV_PROTO, invert);
			if (rule.family == KV_FAMILY_IPV6) {
				unsigned char &flags = rule.entry[static_cast<size_t>(layout.flags)];
				flags = static_cast<unsigned char>(proto != 0 ? flags | ENTRY_IPV6_FLAG_PROTO
									       : flags & ~ENTRY_IPV6_FLAG_PROTO);
			}
			invert = false;
			i += 2;
			continue;
		}
		if (std::optional<Part> part = entry_part_word(word)) {
			// Long spellings that the current extension has as options of
			// its own stay the extension's.
			if (!(current && word.compare(0, 2, "--") == 0 && current->has_option(word.substr(2)))) {
				close_current();
				const PartInfo info = part_info(*part);
				const bool address = *part == Part::src || *part == Part::dst;
				if (i + 1 >= argc)
					fail(KV_PARAMETER_PROBLEM, "\"%s\" requires %s", argv[i],
					     address ? "an address" : "an interface name");
				const EntryLayout *layout = entry_layout(rule.family);
				if (layout == nullptr)
					fail(KV_PARAMETER_PROBLEM, "\"%s\" is not available for %s rules", info.flag,
					     family_name(rule.family));
				unsigned bit = 1u << static_cast<int>(*part);
				if (parts_given & bit)
					fail(KV_PARAMETER_PROBLEM, "only one \"%s\" allowed", info.flag);
				parts_given |= bit;
				if (address)
					set_address(rule.entry, *layout, *part, info.flag, argv[i + 1], invert);
				else
					set_interface(rule.entry, *layout, *part, info.flag, argv[i + 1], invert);
				invert = false;
				i += 2;
				continue;
			}
		}
		if (rule.family == KV_FAMILY_ARP && (word == "--h-length" || word == "-l")) {
			close_current();
			if (i + 1 >= argc)
				fail(KV_PARAMETER_PROBLEM, "\"%s\" requires a length", argv[i]);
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
				fail(KV_PARAMETER_PROBLEM, "\"!\" cannot stand before \"%s\"", argv[i]);
			close_current();
			if (i + 1 >= argc)
				fail(KV_PARAMETER_PROBLEM, "\"%s\" requires an extension name", argv[i]);
			std::string name = argv[i + 1];
			Kind kind = is_match ? Kind::match : Kind::target;
			if (kind == Kind::target && (rule.target || rule.verdict))
				fail(KV_PARAMETER_PROBLEM, "only one target (\"-j\") per rule");
			if (kind == Kind::target && is_verdict_name(name)) {
				if (!verdict_of_family(name, rule.family))
					fail(KV_PARAMETER_PROBLEM, "%s is no verdict of %s rules", name.c_str(),
					     family_name(rule.family));
				rule.verdict = Verdict{false, name};
				verdict_index = i;
				i += 2;
				continue;
			}
			bool elsewhere = false;
			if (kind == Kind::target && !options.loader->provides_target_or_is_chain(name, elsewhere)) {
				// Not a target: a jump to a user chain.
				if (elsewhere || registered_in_any_family(kind, name))
					fail(KV_PARAMETER_PROBLEM, "target \"%s\" is not available for %s rules",
					     name.c_str(), family_name(rule.family));
				if (!valid_chain_name(name))
					fail(KV_PARAMETER_PROBLEM,
					     "\"%s\" is neither a target nor a chain name (letters, digits, _ - ., "
					     "at most 28 characters)",
					     name.c_str());
				rule.verdict = Verdict{true, name};
				verdict_index = i;
				i += 2;
				continue;
			}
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
		if (!current && rule.verdict && verdict_index == i - 2)
			fail(KV_PARAMETER_PROBLEM, "\"-j %s\" takes no options (\"%s\")", rule.verdict->name.c_str(),
			     argv[i]);
		if (!current && word.compare(0, 1, "-") == 0)
			fail(KV_PARAMETER_PROBLEM, "unknown argument \"%s\" (no -m or -j before it)", argv[i]);
		fail(KV_PARAMETER_PROBLEM, "unexpected argument \"%s\"", argv[i]);
	}
	if (invert)
		fail(KV_PARAMETER_PROBLEM, "\"!\" at the end of the rule");
	close_current();
	return rule;
}

namespace {

// What a character is to split_words: part of a plain run, a blank, or a
// quote or backslash.
enum CharClass : unsigned char { plain_char, blank_char, special_char };

constexpr std::array<CharClass, 256> char_classes = [] {
	std::array<CharClass, 256> classes{};
	for (unsigned char c : {' ', '\t', '\r', '\n'})
		classes[c] = blank_char;
	for (unsigned char c : {'"', '\'', '\\'})
		classes[c] = special_char;
	return classes;
}();

constexpr CharClass class_of(char c) { return char_classes[static_cast<unsigned char>(c)]; }
constexpr bool is_blank(char c) { return class_of(c) == blank_char; }
constexpr bool is_plain(char c) { return class_of(c) == plain_char; }

} // namespace

bool split_words(const std::string &line, std::vector<std::string> &words)
{
	// The strings of the vector are written over in place, so that a caller
	// that splits line after line into the same vector reuses their room.
	size_t count = 0;
	const size_t size = line.size();
	size_t i = 0;
	while (true) {
		while (i < size && is_blank(line[i]))
			++i;
		if (i >= size)
			break;
		if (count == words.size())
			words.emplace_back();
		std::string &word = words[count++];
		word.clear();
		while (i < size && !is_blank(line[i])) {
			const char c = line[i];
			if (is_plain(c)) {
				size_t end = i + 1;
				while (end < size && is_plain(line[end]))
					++end;
				word.append(line, i, end - i);
				i = end;
			} else if (c == '"') {
				for (++i;; ++i) {
					if (i >= size) {
						words.resize(count - 1); // the words before the unfinished one
						return false;
					}
					if (line[i] == '"')
						break;
					if (line[i] == '\\' && i + 1 < size && (line[i + 1] == '"' || line[i + 1] == '\\'))
						++i;
					word += line[i];
				}
				++i;
			} else if (c == '\'') {
				size_t end = line.find('\'', i + 1);
				if (end == std::string::npos) {
					words.resize(count - 1);
					return false;
				}
				word.append(line, i + 1, end - i - 1);
				i = end + 1;
			} else if (i + 1 < size) { // a backslash escapes the next character
				word += line[i + 1];
				i += 2;
			} else { // a backslash at the end of the line stands for itself
				word += c;
				++i;
			}
		}
	}
	words.resize(count);
	return true;
}

// ---- Listing -----------------------------------------------------------------

namespace {

// The tool's own standard output while a capture has replaced it, else null.
// Unless captures flush it, text written before the capture stays in that
// stream's buffer; a fatal message flushes it first, so that the output
// before the message comes before it.
FILE *outer_stdout = nullptr;
bool capture_flushes = true;

// Runs fn with standard output going into `memory` (empty); the text it
// wrote is appended to `text`.  On an exception standard output is restored.
void capture_into(FILE *memory, char *const &buffer, const size_t &length, const std::function<void()> &fn,
		  std::string &text)
{
	if (capture_flushes)
		std::fflush(stdout);
	FILE *saved = stdout;
	const bool outermost = outer_stdout == nullptr;
	if (outermost)
		outer_stdout = saved;
	stdout = memory;
	try {
		fn();
	} catch (...) {
		// A fatal error that throws (in-process tests and fuzzers) must
		// not leave standard output pointing at the discarded buffer.
		stdout = saved;
		if (outermost)
			outer_stdout = nullptr;
		throw;
	}
	std::fflush(memory);
	stdout = saved;
	if (outermost)
		outer_stdout = nullptr;
	text.append(buffer, length);
}

// One memory stream serves every capture of the run: opening a stream for
// each fragment (a few per rule) cost more than most plug-ins' own print.
// After each capture its text is taken and the stream rewound.  A capture
// inside a capture gets a stream of its own.
struct SharedCapture {
	FILE *memory = nullptr;
	char *buffer = nullptr;
	size_t length = 0;
	bool busy = false;
};

} // namespace

void set_capture_flushes(bool flushes) { capture_flushes = flushes; }

void detail::flush_stdout()
{
	if (outer_stdout != nullptr)
		std::fflush(outer_stdout);
	std::fflush(stdout);
}

namespace {

// What fn writes to standard output, appended to `text`.
void capture_append(const std::function<void()> &fn, std::string &text)
{
	static SharedCapture shared;
	if (shared.busy || shared.memory == nullptr) {
		if (!shared.busy) {
			shared.memory = open_memstream(&shared.buffer, &shared.length);
			if (shared.memory == nullptr)
				fail(KV_OTHER_PROBLEM, "Out of memory\n");
		} else {
			char *buffer = nullptr;
			size_t length = 0;
			FILE *memory = open_memstream(&buffer, &length);
			if (memory == nullptr)
				fail(KV_OTHER_PROBLEM, "Out of memory\n");
			try {
				capture_into(memory, buffer, length, fn, text);
			} catch (...) {
				std::fclose(memory);
				std::free(buffer);
				throw;
			}
			std::fclose(memory);
			std::free(buffer);
			return;
		}
	}
	struct Release {
		SharedCapture &s;
		~Release()
		{
			std::fseek(s.memory, 0, SEEK_SET);
			s.busy = false;
		}
	};
	shared.busy = true;
	Release release{shared};
	capture_into(shared.memory, shared.buffer, shared.length, fn, text);
}

// listing_text for the end of `text` from `from` on.
void escape_listing_tail(std::string &text, size_t from)
{
	if (std::none_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), is_control_byte))
		return;
	std::string escaped;
	for (size_t i = from; i < text.size(); ++i) {
		const char c = text[i];
		if (is_control_byte(c)) {
			char hex[5];
			std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
			escaped += hex;
		} else {
			escaped += c;
		}
	}
	text.replace(from, std::string::npos, escaped);
}

// One print or save call of a plug-in, for a capture.  The callback takes
// it whole: a capture of a few references would not fit in the function
// object's own room and allocate for every fragment.
struct ListingCall {
	const Record &record;
	const void *entry;
	const kv_blob *blob;
	int numeric;
};

// print_fragment and save_fragment, appended to `text`.
void append_print_fragment(std::string &text, const Record &record, const void *entry, const kv_blob *blob,
			   bool numeric)
{
	if (record.print == nullptr)
		return;
	const ListingCall call{record, entry, blob, numeric ? 1 : 0};
	const size_t from = text.size();
	capture_append([&call] { call.record.print(call.entry, call.blob, call.numeric); }, text);
	escape_listing_tail(text, from);
}

void append_save_fragment(std::string &text, const Record &record, const void *entry, const kv_blob *blob)
{
	if (record.save == nullptr)
		return;
	const ListingCall call{record, entry, blob, 0};
	const size_t from = text.size();
	capture_append([&call] { call.record.save(call.entry, call.blob); }, text);
	escape_listing_tail(text, from);
}

} // namespace

std::string capture_stdout(const std::function<void()> &fn)
{
	std::string text;
	capture_append(fn, text);
	return text;
}

std::string listing_text(std::string text)
{
	escape_listing_tail(text, 0);
	return text;
}

std::string print_fragment(const Record &record, const void *entry, const kv_blob *blob, bool numeric)
{
	std::string text;
	append_print_fragment(text, record, entry, blob, numeric);
	return text;
}

std::string save_fragment(const Record &record, const void *entry, const kv_blob *blob)
{
	std::string text;
	append_save_fragment(text, record, entry, blob);
	return text;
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
	std::string text(blob->blob_size * 2u, '\0');
	for (size_t i = 0; i < blob->blob_size; ++i) {
		text[2 * i] = digits[bytes[i] >> 4];
		text[2 * i + 1] = digits[bytes[i] & 0xf];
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

namespace {

// Room a rule's listing text starts with: most fit, so that they are not
// copied as they grow.
constexpr size_t text_room = 128;

// The protocol as the successor language names it.
std::string protocol_translation_name(unsigned int protocol)
{
	return protocol == 58 ? "icmpv6" : protocol_text(protocol);
}

// Entry parts of IPv4 and IPv6 rules ("-s ...", "src:..."), in save order.
template <typename Fn> void for_each_entry_part(const Rule &rule, Fn fn)
{
	const EntryLayout *layout = entry_layout(rule.family);
	if (layout == nullptr)
		return;
	for (Part part : save_order)
		if (part_present(rule.entry, *layout, part))
			fn(part, entry_part(rule.entry, *layout, part));
}

} // namespace

std::string rule_print_text(const Rule &rule, bool numeric)
{
	std::string text;
	text.reserve(text_room);
	for_each_entry_part(rule, [&](Part part, const PartText &t) {
		text += std::string(" ") + part_info(part).label + ":" + (t.inverted ? "!" : "") +
			listing_text(t.short_text);
	});
	for_each_extension(rule, [&](const BuiltExtension &ext, const char *) {
		append_print_fragment(text, listing_record(ext, rule.family), rule.entry.data(), ext.blob.get(), numeric);
	});
	if (rule.verdict)
		text += (rule.verdict->chain ? " jump:" : " verdict:") + rule.verdict->name;
	return text;
}

std::string rule_save_text(const Rule &rule)
{
	std::string text;
	text.reserve(text_room);
	for_each_entry_part(rule, [&](Part part, const PartText &t) {
		text += std::string(t.inverted ? " ! " : " ") + part_info(part).flag + " " +
			listing_text(quote_word(t.text));
	});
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
			append_save_fragment(text, r, rule.entry.data(), ext.blob.get());
	});
	if (rule.verdict)
		text += " -j " + rule.verdict->name;
	return text;
}

std::optional<std::string> rule_translate_text(const Rule &rule, bool numeric, bool escape_quotes)
{
	std::vector<std::string> pieces;
	pieces.reserve(8);
	auto add = [&](std::string piece) {
		if (!piece.empty())
			pieces.push_back(std::move(piece));
	};

	// The entry: interfaces, addresses, then the protocol.
	if (const EntryLayout *layout = entry_layout(rule.family)) {
		for (Part part : {Part::in, Part::out, Part::src, Part::dst}) {
			if (!part_present(rule.entry, *layout, part))
				continue; // no test
			std::optional<std::string> piece =
				part_translation(entry_part(rule.entry, *layout, part), part, *layout);
			if (!piece)
				return std::nullopt;
			add(listing_text(*piece));
		}
	}
	if (rule.family == KV_FAMILY_ARP) {
		// The hardware-length test; only a whole-byte test has a form there.
		unsigned int length = rule.entry[KV_ENTRY_ARP_HLEN_OFFSET];
		unsigned int mask = rule.entry[KV_ENTRY_ARP_HLEN_MASK_OFFSET];
		uint16_t invflags;
		std::memcpy(&invflags, rule.entry.data() + KV_ENTRY_ARP_INVFLAGS_OFFSET, sizeof invflags);
		if (mask != 0 && mask != 0xff)
			return std::nullopt;
		if (mask != 0)
			add(std::string("arp hlen ") + ((invflags & KV_ENTRY_ARP_INV_HLEN) ? "!= " : "") +
			    std::to_string(length));
	}
	const size_t protocol_at = pieces.size();

	// The matches, then the target or verdict: the matches' pieces are the
	// match_pieces after protocol_at.
	size_t match_pieces = 0;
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
		if (ext.record->kind == Kind::match && !piece.empty())
			++match_pieces;
		add(std::move(piece));
	});
	if (!ok)
		return std::nullopt;
	if (rule.verdict)
		add(verdict_translation(*rule.verdict));

	if (rule.has_protocol) {
		// "-p tcp" is implied by a match that tests the protocol's header
		// ("tcp dport 80") or names the protocol itself; an inverted
		// protocol is always written.
		const std::string name = protocol_translation_name(rule.protocol);
		const std::string test =
			std::string(rule.family == KV_FAMILY_IPV6 ? "meta l4proto " : "ip protocol ") + name;
		auto implies = [&](const std::string &m) {
			auto starts = [&](const std::string &head) {
				return m.compare(0, head.size(), head) == 0 &&
				       (m.size() == head.size() || m[head.size()] == ' ');
			};
			return m.compare(0, name.size() + 1, name + " ") == 0 || starts(test);
		};
		if (rule.protocol == 0) {
			if (rule.protocol_inverted)
				return std::nullopt; // "! -p all" matches nothing
		} else if (rule.protocol_inverted ||
			   std::none_of(pieces.begin() + static_cast<std::ptrdiff_t>(protocol_at),
					pieces.begin() + static_cast<std::ptrdiff_t>(protocol_at + match_pieces), implies)) {
			pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(protocol_at),
				      rule.protocol_inverted ? std::string(test).insert(test.size() - name.size(), "!= ")
							     : test);
		}
	}

	std::string text;
	text.reserve(text_room);
	for (const std::string &piece : pieces) {
		if (!text.empty())
			text += ' ';
		text += piece;
	}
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

bool same_rules(const Rule &a, const Rule &b, std::string *why)
{
	if (!same_blobs(a, b, why))
		return false;
	auto differ = [&](std::string reason) {
		if (why)
			*why = std::move(reason);
		return false;
	};
	if (a.entry != b.entry)
		return differ("rule entry differs");
	if (a.has_protocol != b.has_protocol || a.protocol != b.protocol || a.protocol_inverted != b.protocol_inverted)
		return differ("protocol differs");
	if (a.verdict != b.verdict)
		return differ("verdict differs");
	return true;
}

std::string quote_word(const std::string &word)
{
	if (!word.empty() && word.find_first_of(" \t\r\n\"'\\") == std::string::npos)
		return word;
	std::string quoted = "\"";
	for (char c : word) {
		if (c == '"' || c == '\\')
			quoted += '\\';
		quoted += c;
	}
	return quoted + "\"";
}

} // namespace korvan
