// Registration of records, the choice of a record for a rule, the alias
// rule for listing, and the loading of plug-in files.
#include "internal.hpp"
#include "korvan/host.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <list>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unistd.h>

#ifndef KV_INSTALL_PLUGIN_SUBDIR
#define KV_INSTALL_PLUGIN_SUBDIR "lib/korvan/plugins"
#endif

namespace korvan {
namespace {

// Records live in a list so that pointers into it stay valid.
std::list<Record> &storage()
{
	static std::list<Record> records;
	return records;
}

std::vector<const Record *> &ordered()
{
	static std::vector<const Record *> records;
	return records;
}

template <typename R> Record view_of(R *r, Kind kind)
{
	Record v{};
	v.kind = kind;
	v.name = r->name;
	v.kernel_name = r->kernel_name;
	v.revision = r->revision;
	v.record_flags = r->record_flags;
	v.family = r->family;
	v.payload_size = r->payload_size;
	v.compare_size = r->compare_size;
	v.user_data_size = r->user_data_size;
	v.help = r->help;
	v.init = r->init;
	v.parse_legacy = r->parse_legacy;
	v.final_check_legacy = r->final_check_legacy;
	v.print = r->print;
	v.save = r->save;
	v.alias = r->alias;
	v.legacy_options = r->legacy_options;
	v.parse = r->parse;
	v.final_check = r->final_check;
	v.options = r->options;
	v.translate = r->translate;
	return v;
}

// ---- Checking a record at registration -----------------------------------------

// The file a record was loaded from, for messages about a broken one.
std::string plugin_of(const void *record)
{
	Dl_info info;
	if (dladdr(record, &info) == 0 || info.dli_fname == nullptr)
		return "(unknown plug-in)";
	std::string path = info.dli_fname;
	return path.substr(path.rfind('/') + 1);
}

// Bytes a stored value of each option type occupies; 0 for a type that
// stores nothing, SIZE_MAX for text (whose field is store_size bytes).
size_t stored_width(uint32_t type)
{
	switch (type) {
	case OPT_UINT8:
	case OPT_SYSLOG_LEVEL:
	case OPT_PROTOCOL:
		return 1;
	case OPT_UINT16:
	case OPT_PORT:
		return 2;
	case OPT_UINT32:
	case OPT_PORT_RANGE:
		return 4;
	case OPT_UINT16_RANGE:
		return 4;
	case OPT_UINT32_RANGE:
	case OPT_DOUBLE:
		return 8;
	case OPT_UINT64_RANGE:
	case OPT_HOST:
	case OPT_PREFIX_LEN_MASK:
		return 16;
	case OPT_ETHER_MAC:
		return 6;
	case OPT_STRING:
		return SIZE_MAX;
	default:
		return 0;
	}
}

bool known_type(uint32_t type) { return type <= OPT_ETHER_MAC && type != 4 && type != 5 && type != 19; }

// An option table must be what the host and the plug-in's parse both take it
// to be; a mistake in one is a plug-in author's, caught here at load time
// rather than as a wrong payload later.
template <typename R> class RecordCheck {
public:
	RecordCheck(const R *r, Kind kind)
	    : r_(r)
	    , kind_(kind)
	{}

	void run() const
	{
		if (r_->payload_size % 8 != 0)
			fail_record("payload size %llu is not a multiple of 8",
				    static_cast<unsigned long long>(r_->payload_size));
		if (r_->parse != nullptr && r_->options == nullptr)
			fail_record("a parse without an option table");
		if ((r_->legacy_options != nullptr) != (r_->parse_legacy != nullptr))
			fail_record("%s", r_->legacy_options ? "getopt-style options without a parse_legacy"
							     : "a parse_legacy without getopt-style options");
		if (r_->options == nullptr)
			return;

		uint32_t ids = 0;
		for (const kv_option_entry *e = r_->options; e->name != nullptr; ++e) {
			if (e->id < KV_OPTION_ID_LIMIT)
				ids |= 1u << e->id;
		}
		for (const kv_option_entry *e = r_->options; e->name != nullptr; ++e)
			check_entry(*e, ids);
	}

private:
	void check_entry(const kv_option_entry &e, uint32_t ids) const
	{
		if (e.name[0] == '\0')
			fail_option(e, "an empty option name");
		for (const kv_option_entry *o = r_->options; o != &e; ++o)
			if (std::strcmp(o->name, e.name) == 0)
				fail_option(e, "the name is given twice");
		if (!known_type(e.type))
			fail_option(e, "unknown option type %u", e.type);
		if (e.id >= KV_OPTION_ID_LIMIT)
			fail_option(e, "id %u is not below %u", e.id, KV_OPTION_ID_LIMIT);
		if (e.flags & ~uint32_t{OPTF_INVERT | OPTF_MANDATORY | OPTF_MULTI | OPTF_STORE | OPTF_NETWORK_ORDER})
			fail_option(e, "unknown flags 0x%x", e.flags);
		if (e.excludes & ~ids)
			fail_option(e, "excludes 0x%x names no option of the table", e.excludes & ~ids);
		if (e.requires_ & ~ids)
			fail_option(e, "requires 0x%x names no option of the table", e.requires_ & ~ids);
		if (e.max != 0 && e.min > e.max)
			fail_option(e, "min %u is above max %u", e.min, e.max);
		check_store(e);
	}

	void check_store(const kv_option_entry &e) const
	{
		if (!(e.flags & OPTF_STORE)) {
			if (e.store_offset != 0 || e.store_size != 0)
				fail_option(e, "a store field without OPTF_STORE");
			return;
		}
		size_t width = stored_width(e.type);
		if (width == 0)
			fail_option(e, "OPTF_STORE on an option type that stores nothing");
		// An address or mask may go into an IPv4 field of 4 bytes.
		bool address = e.type == OPT_HOST || e.type == OPT_PREFIX_LEN_MASK;
		if (address && e.store_size == 4)
			width = 4;
		if (e.store_size == 0 || (width != SIZE_MAX && e.store_size != width))
			fail_option(e, "stores %llu bytes, its type stores %zu",
				    static_cast<unsigned long long>(e.store_size),
				    width == SIZE_MAX ? size_t{1} : width);
		if (e.store_offset + e.store_size > r_->payload_size)
			fail_option(e, "stores bytes %u to %llu, outside the %llu-byte payload", e.store_offset,
				    static_cast<unsigned long long>(e.store_offset + e.store_size - 1),
				    static_cast<unsigned long long>(r_->payload_size));
	}

	std::string what() const
	{
		char text[256];
		std::snprintf(text, sizeof text, "%s: %s \"%s\" revision %u (family %s)", plugin_of(r_).c_str(),
			      kind_name(kind_), r_->name, r_->revision, family_name(r_->family));
		return text;
	}

	[[noreturn]] __attribute__((format(printf, 2, 3))) void fail_record(const char *format, ...) const
	{
		va_list args;
		va_start(args, format);
		std::string why = vformat(format, args);
		va_end(args);
		detail::fail(KV_OTHER_PROBLEM, "%s: %s", what().c_str(), why.c_str());
	}

	[[noreturn]] __attribute__((format(printf, 3, 4))) void fail_option(const kv_option_entry &e,
									    const char *format, ...) const
	{
		va_list args;
		va_start(args, format);
		std::string why = vformat(format, args);
		va_end(args);
		detail::fail(KV_OTHER_PROBLEM, "%s: option \"--%s\": %s", what().c_str(), e.name, why.c_str());
	}

	static std::string vformat(const char *format, va_list args)
	{
		char text[512];
		std::vsnprintf(text, sizeof text, format, args);
		return text;
	}

	const R *r_;
	Kind kind_;
};

// Checks one record and links it in; records of another interface version
// are left out with a warning, malformed ones end the tool.
template <typename R> void register_one(R *r, Kind kind)
{
	if (r == nullptr)
		detail::fail(KV_OTHER_PROBLEM, "registration of a null %s record", kind_name(kind));
	if (r->host.loaded)
		return; // already linked in: a record registers once
	if (r->abi_version == nullptr || std::strcmp(r->abi_version, KORVAN_ABI_VERSION) != 0) {
		std::fprintf(stderr, "%s: %s \"%s\" was built for \"%s\", not \"%s\"; ignored\n",
			     kv_params->program_name, kind_name(kind), r->name ? r->name : "(null)",
			     r->abi_version ? r->abi_version : "(null)", KORVAN_ABI_VERSION);
		return;
	}
	const char *blob_name = r->kernel_name ? r->kernel_name : r->name;
	if (r->name == nullptr || r->name[0] == '\0' || std::strlen(r->name) >= KV_BLOB_NAME_SIZE ||
	    std::strlen(blob_name) >= KV_BLOB_NAME_SIZE)
		detail::fail(KV_OTHER_PROBLEM, "%s record with a missing or over-long name", kind_name(kind));
	if (r->compare_size > r->payload_size || r->payload_size > 0xffff - KV_BLOB_HEADER_SIZE)
		detail::fail(KV_OTHER_PROBLEM, "%s \"%s\": bad payload or compare size", kind_name(kind), r->name);

	RecordCheck<R>(r, kind).run();

	Record v = view_of(r, kind);
	if constexpr (std::is_same_v<R, kv_match>)
		v.match = r;
	else
		v.target = r;
	storage().push_back(v);
	ordered().push_back(&storage().back());

	// Link into the record's own chain as well: the host owns next and host.
	static kv_match *last_match = nullptr;
	static kv_target *last_target = nullptr;
	if constexpr (std::is_same_v<R, kv_match>) {
		if (last_match)
			last_match->next = r;
		last_match = r;
	} else {
		if (last_target)
			last_target->next = r;
		last_target = r;
	}
	r->host.loaded = 1;
}

bool usable(const Record &r, uint16_t family) { return r.family == KV_FAMILY_UNSPEC || r.family == family; }

// Better of two candidates of one name: higher revision, then own family,
// then the earlier registration (the first one seen wins ties).
bool better(const Record &a, const Record *b, uint16_t family)
{
	if (b == nullptr)
		return true;
	if (a.revision != b->revision)
		return a.revision > b->revision;
	return a.family == family && b->family != family;
}

const char *family_prefix(uint16_t family)
{
	switch (family) {
	case KV_FAMILY_IPV4:
		return "libkv4_";
	case KV_FAMILY_IPV6:
		return "libkv6_";
	case KV_FAMILY_BRIDGE:
		return "libkvb_";
	case KV_FAMILY_ARP:
		return "libkva_";
	default:
		return nullptr;
	}
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

} // namespace

const char *kind_name(Kind kind) { return kind == Kind::match ? "match" : "target"; }

const char *family_name(uint16_t family)
{
	switch (family) {
	case KV_FAMILY_UNSPEC:
		return "any";
	case KV_FAMILY_IPV4:
		return "ipv4";
	case KV_FAMILY_ARP:
		return "arp";
	case KV_FAMILY_BRIDGE:
		return "bridge";
	case KV_FAMILY_IPV6:
		return "ipv6";
	default:
		return "unknown";
	}
}

const std::vector<const Record *> &registered_records() { return ordered(); }

namespace {

// Answers of the record look-ups, kept because every rule of a rule file asks
// the same few questions again and the search compares names with every
// registered record.  Records are only ever added, never removed, so an
// answer stays right until the next registration; each answer remembers how
// many records there were when it was found, and is asked again after that.
template <typename Group> class LookupCache {
public:
	const Record *const *find(const Group &group, const std::string &name)
	{
		const Answers &answers = answers_of(group);
		auto hit = answers.find(name);
		if (hit == answers.end() || hit->second.records != ordered().size())
			return nullptr;
		return &hit->second.record;
	}
	const Record *keep(const Group &group, const std::string &name, const Record *record)
	{
		answers_of(group)[name] = Answer{record, ordered().size()};
		return record;
	}

private:
	struct Answer {
		const Record *record;
		size_t records;
	};
	// The answers by name, in groups of the other parts of the question: a
	// run asks for few kinds, families and revisions, and many names.
	using Answers = std::unordered_map<std::string, Answer>;
	Answers &answers_of(const Group &group)
	{
		for (auto &[g, answers] : groups_)
			if (g == group)
				return answers;
		return groups_.emplace_back(group, Answers{}).second;
	}
	std::vector<std::pair<Group, Answers>> groups_;
};

const Record *search_record(Kind kind, const std::string &name, uint16_t family, int revision)
{
	const Record *best = nullptr;
	for (const Record *r : ordered()) {
		if (r->kind != kind || name != r->name || !usable(*r, family))
			continue;
		if (revision >= 0 && r->revision != revision)
			continue;
		if (better(*r, best, family))
			best = r;
	}
	return best;
}

// The record that owns a blob's name (before the alias rule), as
// find_listing_record describes it.
const Record *search_owner(Kind kind, const char *name, uint8_t revision, uint16_t family)
{
	const Record *owner = nullptr;
	for (int pass = 0; pass < 2 && owner == nullptr; ++pass) {
		for (const Record *r : ordered()) {
			if (r->kind != kind || r->revision != revision || !usable(*r, family))
				continue;
			bool match = pass == 0 ? (r->kernel_name == nullptr && std::strcmp(r->name, name) == 0)
					       : std::strcmp(r->blob_name(), name) == 0;
			if (match && (owner == nullptr || (r->family == family && owner->family != family)))
				owner = r;
		}
	}
	return owner;
}

} // namespace

const Record *find_record(Kind kind, const std::string &name, uint16_t family, int revision)
{
	using Group = std::tuple<Kind, uint16_t, int>;
	static LookupCache<Group> cache;
	const Group group{kind, family, revision};
	if (const Record *const *known = cache.find(group, name))
		return *known;
	return cache.keep(group, name, search_record(kind, name, family, revision));
}

const Record *find_listing_record(Kind kind, const kv_blob *blob, uint16_t family)
{
	char name[KV_BLOB_NAME_SIZE];
	std::memcpy(name, blob->name, sizeof name);
	name[KV_BLOB_NAME_SIZE - 1] = '\0';

	// The record the kernel name belongs to: one without a kernel name of
	// its own, else any record that writes this kernel name.
	using Group = std::tuple<Kind, uint16_t, uint8_t>;
	static LookupCache<Group> cache;
	const Group group{kind, family, blob->revision};
	const std::string key = name;
	const Record *owner;
	if (const Record *const *known = cache.find(group, key))
		owner = *known;
	else
		owner = cache.keep(group, key, search_owner(kind, name, blob->revision, family));
	if (owner == nullptr || owner->alias == nullptr)
		return owner;
	// The alias callback reads the payload: a stored blob too short for it
	// is the caller's to refuse, not the callback's to read past.
	if (blob->blob_size < KV_BLOB_HEADER_SIZE + owner->payload_size)
		return owner;

	// The alias callback names the record to list the blob under.
	const char *list_as = owner->alias(blob);
	if (list_as == nullptr || std::strcmp(list_as, owner->name) == 0)
		return owner;
	for (const Record *r : ordered()) {
		if (r->kind == kind && r->is_alias() && r->revision == blob->revision &&
		    std::strcmp(r->name, list_as) == 0 && std::strcmp(r->blob_name(), name) == 0 && usable(*r, family))
			return r;
	}
	return owner;
}

// ---- Plug-in files -----------------------------------------------------------

PluginLoader::PluginLoader(std::string dir, uint16_t family)
    : dir_(std::move(dir))
    , family_(family)
{}

std::string PluginLoader::default_dir()
{
	if (const char *env = std::getenv("KORVAN_PLUGIN_DIR"); env && *env)
		return env;
	// Next to the executable: <prefix>/bin/kvrule finds <prefix>/plugins in
	// a build tree and <prefix>/lib/korvan/plugins in an installation.
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n > 0) {
		exe[n] = '\0';
		std::string bin(exe);
		bin = bin.substr(0, bin.rfind('/'));
		std::string prefix = bin.substr(0, bin.rfind('/'));
		for (const std::string &candidate : {prefix + "/plugins", prefix + "/" KV_INSTALL_PLUGIN_SUBDIR})
			if (file_exists(candidate))
				return candidate;
	}
	return "/usr/local/" KV_INSTALL_PLUGIN_SUBDIR;
}

const std::set<std::string> &PluginLoader::files()
{
	// The directory is read once: asking the file system about a plug-in
	// file for every rule of a rule file costs a system call each time,
	// and the directory does not change under a running tool.
	if (!files_read_) {
		files_read_ = true;
		if (DIR *d = opendir(dir_.c_str())) {
			while (dirent *e = readdir(d)) {
				std::string f = e->d_name;
				if (f.rfind("libkv", 0) == 0 && f.size() > 3 && f.compare(f.size() - 3, 3, ".so") == 0)
					files_.insert(f);
			}
			closedir(d);
		}
	}
	return files_;
}

bool PluginLoader::load_file(const std::string &file)
{
	if (std::find(loaded_.begin(), loaded_.end(), file) != loaded_.end())
		return true;
	std::string path = dir_ + "/" + file;
	if (files().count(file) == 0)
		return false;
	loaded_.push_back(file);
	// Loading runs the plug-in's constructor, which registers its records.
	// Plug-ins are never unloaded: the host keeps pointers into them.
	if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
		detail::fail(KV_OTHER_PROBLEM, "cannot load %s: %s", path.c_str(), dlerror());
	return true;
}

bool PluginLoader::provides(Kind kind, const std::string &name)
{
	if (find_record(kind, name, family_) != nullptr)
		return true;
	if (name.empty() || name.size() >= KV_BLOB_NAME_SIZE || name.find('/') != std::string::npos)
		return false;
	if (const char *prefix = family_prefix(family_);
	    prefix && load_file(prefix + name + ".so") && find_record(kind, name, family_) != nullptr)
		return true;
	if (load_file("libkv_" + name + ".so") && find_record(kind, name, family_) != nullptr)
		return true;
	if (const char *file = home_file(kind, name); file && load_file(file) && find_record(kind, name, family_))
		return true;
	// Some names live in a plug-in of another name (NOTRACK in libkv_CT).
	load_all();
	return find_record(kind, name, family_) != nullptr;
}

const char *PluginLoader::home_file(Kind kind, const std::string &name)
{
	// The targets of the plug-ins shipped here that live in a plug-in file
	// named for another record.
	if (kind == Kind::target && name == "NOTRACK")
		return "libkv_CT.so";
	return nullptr;
}

bool PluginLoader::provides_target_or_is_chain(const std::string &name, bool &known_elsewhere)
{
	known_elsewhere = false;
	if (find_record(Kind::target, name, family_) != nullptr)
		return true;
	if (name.empty() || name.size() >= KV_BLOB_NAME_SIZE || name.find('/') != std::string::npos)
		return false;
	// A target is found in a plug-in file named for it (or in its home
	// file); a name no file carries is a user chain, found out without
	// loading every plug-in.
	bool named = home_file(Kind::target, name) != nullptr;
	for (const char *prefix : {"libkv_", "libkv4_", "libkv6_", "libkvb_", "libkva_"})
		named = named || files().count(prefix + name + ".so") != 0;
	if (!named)
		return false;
	bool found = provides(Kind::target, name);
	known_elsewhere = !found;
	return found;
}

void PluginLoader::require(Kind kind, const std::string &name)
{
	if (provides(kind, name))
		return;
	if (name.empty() || name.size() >= KV_BLOB_NAME_SIZE || name.find('/') != std::string::npos)
		detail::fail(KV_PARAMETER_PROBLEM, "Couldn't load %s `%s'", kind_name(kind), name.c_str());
	detail::fail(KV_PARAMETER_PROBLEM, "Couldn't load %s `%s' for family %s from %s", kind_name(kind),
		     name.c_str(), family_name(family_), dir_.c_str());
}

void PluginLoader::load_all()
{
	if (all_loaded_)
		return;
	all_loaded_ = true;
	DIR *d = opendir(dir_.c_str());
	if (d == nullptr)
		detail::fail(KV_OTHER_PROBLEM, "cannot read plug-in directory %s: %s", dir_.c_str(),
			     std::strerror(errno));
	std::vector<std::string> files;
	while (dirent *e = readdir(d)) {
		std::string f = e->d_name;
		if (f.rfind("libkv", 0) == 0 && f.size() > 3 && f.compare(f.size() - 3, 3, ".so") == 0)
			files.push_back(f);
	}
	closedir(d);
	std::sort(files.begin(), files.end()); // a stable registration order
	for (const std::string &f : files)
		load_file(f);
}

} // namespace korvan

extern "C" {

void korvan_register_match(struct kv_match *record) { korvan::register_one(record, korvan::Kind::match); }

void korvan_register_matches(struct kv_match *records, uint32_t count)
{
	for (uint32_t i = 0; i < count; ++i)
		korvan::register_one(&records[i], korvan::Kind::match);
}

void korvan_register_target(struct kv_target *record) { korvan::register_one(record, korvan::Kind::target); }

void korvan_register_targets(struct kv_target *records, uint32_t count)
{
	for (uint32_t i = 0; i < count; ++i)
		korvan::register_one(&records[i], korvan::Kind::target);
}

} // extern "C"
