// The keymap compiler: include resolution with merge modes, the four
// section kinds, and the final assembly of the keymap.
#include "compiler.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "context.h"
#include "keymap.h"
#include "parser.h"

namespace keyweave {
namespace {

// Bounds the recursion of include() through process(). Each nested include adds one to the depth,
// so a file that includes itself stops with an error after 15 levels instead of recursing without
// end.
constexpr int kMaxIncludeDepth = 15;
// Upper bound, inclusive, for keycode definitions and for the explicit minimum and maximum. All of
// them must lie in 0..4095.
constexpr long long kMaxKeycode = 0xfff;
// Caps the levels a keysym list may have and the LevelN indices that index_of accepts for types.
constexpr unsigned kMaxLevels = 8;
// The position of each name is its bit in a modifier mask: Shift is bit 0, Lock is bit 1 and
// Control is bit 2. The Compiler seeds mods_ with these names in this order, so virtual modifiers
// get the bits that follow them.
constexpr const char *kRealModNames[kNumRealMods] = {"Shift", "Lock", "Control", "Mod1",
                                                     "Mod2",  "Mod3", "Mod4",    "Mod5"};

// Compares two strings case-insensitively, one byte at a time, through std::tolower. Strings of
// different lengths are unequal at once, before any character is looked at.
bool iequals(std::string_view a, std::string_view b)
{
    // The cast to unsigned char keeps bytes above 127 out of the negative range, where
    // std::tolower is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Later definitions win unless the merge mode says to keep the old one.
bool keeps_old(MergeMode mode)
{
    // Only Augment keeps what is already there. Override, Replace and Default all let the newer
    // definition win, so a statement that names no merge mode overwrites.
    return mode == MergeMode::Augment;
}

// ---- Per-section information collected before the keymap is built ----

struct KeycodesInfo {
    // code_of and name_of are kept as exact inverses: each name has one code and each code has one
    // name. add_key updates both maps together to keep it so.
    std::map<std::string, long long> code_of;
    std::map<long long, std::string> name_of;
    std::map<std::string, std::string> aliases;
    std::map<long long, std::string> indicators;
    std::optional<long long> minimum, maximum;

    // Adds a name-to-code pair and drops any old pair that shares the name or the code. Example:
    // with <A>=10 and <B>=11 stored, adding <A>=11 under Override erases both <A>=10 and <B>=11,
    // then stores <A>=11. Under Augment the same call changes nothing.
    void add_key(const std::string &name, long long code, MergeMode mode)
    {
        auto by_name = code_of.find(name);
        auto by_code = name_of.find(code);
        // Returning here when the exact pair already exists also means the two erasures below
        // always hit different entries. This keeps the by_code iterator valid after the by_name
        // erasure.
        if (by_name != code_of.end() && by_name->second == code)
            return;
        bool clash = by_name != code_of.end() || by_code != name_of.end();
        if (clash && keeps_old(mode))
            return;
        if (by_name != code_of.end()) {
            name_of.erase(by_name->second);
            code_of.erase(by_name);
        }
        if (by_code != name_of.end()) {
            code_of.erase(by_code->second);
            name_of.erase(by_code);
        }
        code_of[name] = code;
        name_of[code] = name;
    }

    // Folds an included keycodes section into this one. name_of is walked in ascending code order,
    // so any clashes inside 'from' were already settled when it was built.
    void merge(KeycodesInfo &&from, MergeMode mode)
    {
        for (auto &[code, name] : from.name_of)
            add_key(name, code, mode);
        for (auto &[alias, real] : from.aliases)
            if (!keeps_old(mode) || !aliases.count(alias))
                aliases[alias] = real;
        for (auto &[index, name] : from.indicators)
            if (!keeps_old(mode) || !indicators.count(index))
                indicators[index] = name;
        // Minimum and maximum are optional, so an included section that does not set them leaves
        // the current values alone.
        if (from.minimum && (!keeps_old(mode) || !minimum))
            minimum = from.minimum;
        if (from.maximum && (!keeps_old(mode) || !maximum))
            maximum = from.maximum;
    }
};

// Holds key types in the order they were first defined. A redefinition replaces the old entry in
// its place, so the positions of existing types never shift.
struct TypesInfo {
    std::vector<KeyType> types;

    void add(KeyType &&type, MergeMode mode)
    {
        for (auto &old : types)
            if (old.name == type.name) {
                if (!keeps_old(mode))
                    old = std::move(type);
                return;
            }
        types.push_back(std::move(type));
    }

    void merge(TypesInfo &&from, MergeMode mode)
    {
        for (auto &t : from.types)
            add(std::move(t), mode);
    }
};

// Compat statements are kept as text keyed by an identity string that statement() builds. Two
// statements with the same identity are treated as one definition, and the merge mode picks which
// text survives.
struct CompatInfo {
    std::vector<CompatStatement> stmts;

    void add(CompatStatement &&st, MergeMode mode)
    {
        for (auto &old : stmts)
            if (old.identity == st.identity) {
                if (!keeps_old(mode))
                    old = std::move(st);
                return;
            }
        stmts.push_back(std::move(st));
    }

    void merge(CompatInfo &&from, MergeMode mode)
    {
        for (auto &st : from.stmts)
            add(std::move(st), mode);
    }
};

// The has_type and has_syms flags tell "not given" apart from "given as empty". This lets a merge
// take over only the parts a definition actually set.
struct GroupInfo {
    bool has_type = false, has_syms = false;
    std::string type;
    std::vector<std::vector<Keysym>> levels;
};

struct KeyInfo {
    std::vector<GroupInfo> groups;

    // Grows the group list on demand with empty GroupInfo entries. Example: on a key with no
    // groups, group(2) creates three groups, and the first two stay unset.
    GroupInfo &group(unsigned index)
    {
        if (groups.size() <= index)
            groups.resize(index + 1);
        return groups[index];
    }

    // Under Replace the newer key wholly replaces the older one, including any groups the newer
    // one lacks. Otherwise the two keys merge group by group, and a group's type and symbols each
    // merge on their own. Example: under Augment, old [a, A] plus new [b] keeps [a, A], but the
    // new type is still taken if the old group had none.
    void merge(KeyInfo &&from, MergeMode mode)
    {
        if (mode == MergeMode::Replace) {
            *this = std::move(from);
            return;
        }
        for (unsigned g = 0; g < from.groups.size(); g++) {
            GroupInfo &src = from.groups[g];
            GroupInfo &dst = group(g);
            if (src.has_type && (!keeps_old(mode) || !dst.has_type)) {
                dst.has_type = true;
                dst.type = src.type;
            }
            if (src.has_syms && (!keeps_old(mode) || !dst.has_syms)) {
                dst.has_syms = true;
                dst.levels = std::move(src.levels);
            }
        }
    }
};

// Collects the key definitions, group names and modifier_map entries of a symbols section. Keys
// are stored under their real names after alias resolution.
struct SymbolsInfo {
    std::map<std::string, KeyInfo> keys;
    // Each name in key_order is inserted together with its entry in keys. So merge() can index
    // from.keys by these names without creating new entries.
    std::vector<std::string> key_order; // first definition order, for stable output
    std::map<unsigned, std::string> group_names;
    // modifier_map entries: "<KEY>" or a keysym name, to a real modifier.
    std::map<std::string, unsigned> modmap;

    // A key seen for the first time is stored whole and added to key_order. A key seen again goes
    // through KeyInfo::merge with the given mode.
    void add_key(const std::string &name, KeyInfo &&info, MergeMode mode)
    {
        auto it = keys.find(name);
        if (it == keys.end()) {
            keys.emplace(name, std::move(info));
            key_order.push_back(name);
        } else {
            it->second.merge(std::move(info), mode);
        }
    }

    void merge(SymbolsInfo &&from, MergeMode mode)
    {
        for (const auto &name : from.key_order)
            add_key(name, std::move(from.keys[name]), mode);
        for (auto &[g, name] : from.group_names)
            if (!keeps_old(mode) || !group_names.count(g))
                group_names[g] = name;
        for (auto &[entry, mod] : from.modmap)
            if (!keeps_old(mode) || !modmap.count(entry))
                modmap[entry] = mod;
    }

    // An included layout with a ":N" suffix provides group N only.
    void move_to_group(unsigned target)
    {
        for (auto &[name, key] : keys) {
            if (key.groups.empty())
                continue;
            GroupInfo first = std::move(key.groups[0]);
            key.groups.assign(target + 1, GroupInfo{});
            key.groups[target] = std::move(first);
        }
        std::map<unsigned, std::string> names;
        if (auto it = group_names.find(0); it != group_names.end())
            names[target] = it->second;
        group_names = std::move(names);
    }
};

// One piece of an include string, as split_include produces it: the file to open, an optional
// section name, a target group and the merge mode for folding the piece in.
struct IncludePart {
    MergeMode merge;
    std::string file, section;
    unsigned group = 0; // 0: none; otherwise the 1-based target group
};

// Accumulates the four kinds of section into its Info members across calls, then build() assembles
// them into a keymap. Keycodes must be compiled before symbols, because key statements resolve
// aliases and check keycodes against keycodes_.
class Compiler {
public:
    explicit Compiler(xkb_context *ctx) : ctx_(ctx)
    {
        for (const char *name : kRealModNames)
            mods_.emplace_back(name);
    }

    void compile_section(const Section &sec, const std::string &file);
    void compile_component(SectionKind kind, const std::string &include, const std::string &file);
    xkb_keymap *build(const Components &names);
    // Any error counted so far, in any section or included file, makes build() return null.
    // Warnings are not counted.
    bool failed() const { return errors_ > 0; }

private:
    template <class Info> void process(const Section &sec, Info &info, const std::string &file, int depth);
    template <class Info>
    void include(const Stmt &st, SectionKind kind, Info &info, const std::string &file, int depth);
    std::optional<std::vector<IncludePart>> split_include(const std::string &text, MergeMode first,
                                                          const std::string &file, int line);
    const ParsedFile *load(SectionKind kind, const std::string &name, std::string &path_out);

    void statement(const Stmt &st, KeycodesInfo &info, const std::string &file);
    void statement(const Stmt &st, TypesInfo &info, const std::string &file);
    void statement(const Stmt &st, CompatInfo &info, const std::string &file);
    void statement(const Stmt &st, SymbolsInfo &info, const std::string &file);
    bool virtual_mods(const Stmt &st, const std::string &file);
    void key_statement(const Stmt &st, SymbolsInfo &info, const std::string &file);

    std::optional<ModMask> mod_mask(const Expr &e, const std::string &file, int line);
    std::optional<unsigned> index_of(const Expr &e, const char *prefix, unsigned max, const std::string &file,
                                     int line);
    std::optional<std::vector<std::vector<Keysym>>> symbol_list(const Expr &e, const std::string &file, int line);
    std::string resolve_alias(const std::string &name) const;

    void build_types(xkb_keymap &km);
    void build_keys(xkb_keymap &km);
    unsigned auto_type(const xkb_keymap &km, const GroupInfo &group);

    // Counts the error, which later makes build() fail, and logs it with the file and line.
    void error(const std::string &file, int line, const std::string &msg)
    {
        errors_++;
        log(ctx_, XKB_LOG_LEVEL_ERROR, "%s:%d: %s\n", file.c_str(), line, msg.c_str());
    }
    // Logs only; a warning does not make compilation fail.
    void warn(const std::string &file, int line, const std::string &msg)
    {
        log(ctx_, XKB_LOG_LEVEL_WARNING, "%s:%d: %s\n", file.c_str(), line, msg.c_str());
    }

    xkb_context *ctx_;
    int errors_ = 0;
    // Holds the eight real modifiers first, then virtual modifiers in the order they were
    // declared. A modifier's index is its mask bit, and the list is shared by every section.
    std::vector<std::string> mods_;
    // Caches parsed files by full path. Each ParsedFile is owned here, so Section pointers taken
    // from it stay valid while the Compiler exists, and a file included twice is parsed once.
    std::map<std::string, std::unique_ptr<ParsedFile>> files_;
    KeycodesInfo keycodes_;
    TypesInfo types_;
    CompatInfo compat_;
    SymbolsInfo symbols_;
};

// ---- Includes ----

void Compiler::compile_section(const Section &sec, const std::string &file)
{
    // Each section kind feeds its own accumulator. Geometry sections are accepted and ignored.
    switch (sec.kind) {
    case SectionKind::Keycodes: process(sec, keycodes_, file, 0); break;
    case SectionKind::Types: process(sec, types_, file, 0); break;
    case SectionKind::Compat: process(sec, compat_, file, 0); break;
    case SectionKind::Symbols: process(sec, symbols_, file, 0); break;
    case SectionKind::Geometry: break;
    }
}

// Wraps a component string such as "pc+us" in a one-statement section holding an include, so it
// takes the same path as an include written in a file. The merge mode stays Default, which
// include() turns into Override for the first part.
void Compiler::compile_component(SectionKind kind, const std::string &include, const std::string &file)
{
    Section sec;
    sec.kind = kind;
    Stmt st;
    st.kind = Stmt::Kind::Include;
    st.name = include;
    st.line = 1;
    sec.stmts.push_back(std::move(st));
    compile_section(sec, file);
}

// Statements run in the order they appear. An include is merged where it stands, so statements
// after it can override what it brought in, and statements before it can be overridden by it.
template <class Info> void Compiler::process(const Section &sec, Info &info, const std::string &file, int depth)
{
    for (const Stmt &st : sec.stmts) {
        if (st.kind == Stmt::Kind::Include)
            include(st, sec.kind, info, file, depth);
        else
            statement(st, info, file);
    }
}

template <class Info>
void Compiler::include(const Stmt &st, SectionKind kind, Info &info, const std::string &file, int depth)
{
    if (depth >= kMaxIncludeDepth) {
        error(file, st.line, "includes nested too deeply (a loop?) at \"" + st.name + "\"");
        return;
    }
    // A plain include with no mode prefix behaves as Override for its first part. Later parts take
    // their mode from the '+' or '|' before them.
    MergeMode first = st.merge == MergeMode::Default ? MergeMode::Override : st.merge;
    auto parts = split_include(st.name, first, file, st.line);
    if (!parts)
        return;
    for (const IncludePart &part : *parts) {
        std::string path;
        const ParsedFile *parsed = load(kind, part.file, path);
        // load() sets the path even when parsing failed, and it already counted that error. So a
        // set path with no result means found but not parsed, which is reported once instead of as
        // "cannot find".
        if (!parsed && !path.empty())
            continue; // found but unreadable; the parser has said why
        if (!parsed) {
            error(file, st.line, std::string("cannot find file \"") + section_dir(kind) + "/" + part.file +
                                     "\" in the include paths");
            continue;
        }
        // With no section name, the section marked as default is chosen, or failing that the first
        // section in the file. With a name, only an exact match will do.
        const Section *chosen = nullptr;
        for (const Section &candidate : parsed->sections) {
            if (part.section.empty() ? candidate.is_default : candidate.name == part.section) {
                chosen = &candidate;
                break;
            }
        }
        if (!chosen && part.section.empty() && !parsed->sections.empty())
            chosen = &parsed->sections.front();
        if (!chosen) {
            error(file, st.line, "no section \"" + part.section + "\" in \"" + path + "\"");
            continue;
        }
        if (chosen->kind != kind) {
            error(file, st.line, "\"" + path + "\" holds a " + section_keyword(chosen->kind) + " section, not " +
                                     section_keyword(kind));
            continue;
        }
        // The included section is compiled into a fresh accumulator, so its own merges are settled
        // first. It is then folded in as a whole with the mode of its part.
        Info included;
        process(*chosen, included, path, depth + 1);
        if constexpr (std::is_same_v<Info, SymbolsInfo>) {
            // Group 1 is already index 0, so only targets 2 and above need moving.
            if (part.group > 1)
                included.move_to_group(part.group - 1);
        }
        info.merge(std::move(included), part.merge);
    }
}

// "pc+us(intl):2|ctrl(nocaps)" -> its parts with their merge modes.
std::optional<std::vector<IncludePart>> Compiler::split_include(const std::string &text, MergeMode first,
                                                                const std::string &file, int line)
{
    // Example: "pc+us(intl):2|ctrl(nocaps)" with first = Override gives three parts: {Override,
    // "pc"}, {Override, "us", section "intl", group 2} and {Augment, "ctrl", section "nocaps"}.
    // Any malformed part rejects the whole string.
    std::vector<IncludePart> parts;
    size_t pos = 0;
    MergeMode mode = first;
    while (pos < text.size()) {
        size_t end = text.find_first_of("+|", pos);
        // Only possible on the first pass. After this, pos is 1 and the search can no longer
        // return 0.
        if (end == 0) { // a leading operator sets the mode of the first part
            mode = text[0] == '|' ? MergeMode::Augment : MergeMode::Override;
            pos = 1;
            continue;
        }
        std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        IncludePart part{mode, {}, {}, 0};
        if (size_t colon = item.find(':'); colon != std::string::npos) {
            std::string group = item.substr(colon + 1);
            // The group must be a single digit from 1 to kMaxLayouts. So "us:0", "us:" and "us:12"
            // are all rejected.
            if (group.size() != 1 || group[0] < '1' || group[0] > '0' + static_cast<int>(kMaxLayouts)) {
                error(file, line, "bad group index in include \"" + text + "\"");
                return std::nullopt;
            }
            part.group = static_cast<unsigned>(group[0] - '0');
            item.resize(colon);
        }
        if (size_t paren = item.find('('); paren != std::string::npos) {
            // The section name is whatever lies between the first '(' and a closing ')' that must
            // end the item. Example: "us(intl" is rejected.
            if (item.back() != ')') {
                error(file, line, "malformed include \"" + text + "\"");
                return std::nullopt;
            }
            part.section = item.substr(paren + 1, item.size() - paren - 2);
            item.resize(paren);
        }
        // This check runs after the section and group are stripped. It rejects an empty file name,
        // as in "(intl)" or "a++b", and any name with '/' or equal to "." or "..", so load() only
        // joins a single name under the section directory.
        if (item.empty() || item.find('/') != std::string::npos || item == "." || item == "..") {
            error(file, line, "malformed include \"" + text + "\"");
            return std::nullopt;
        }
        part.file = std::move(item);
        parts.push_back(std::move(part));
        if (end == std::string::npos)
            break;
        mode = text[end] == '|' ? MergeMode::Augment : MergeMode::Override;
        pos = end + 1;
        // A trailing operator, as in "pc+", would leave a part with no file.
        if (pos == text.size()) {
            error(file, line, "malformed include \"" + text + "\"");
            return std::nullopt;
        }
    }
    // An empty string still returns an empty list. The caller then includes nothing, but the
    // counted error makes build() fail.
    if (parts.empty())
        error(file, line, "empty include");
    return parts;
}

// Tries each include path in order, and the first file that opens is used. A cached parse is
// returned without touching the disk. path_out stays untouched when no path has the file, so
// callers pass it in empty.
const ParsedFile *Compiler::load(SectionKind kind, const std::string &name, std::string &path_out)
{
    for (const auto &dir : ctx_->include_paths) {
        std::string path = dir + "/" + section_dir(kind) + "/" + name;
        if (auto it = files_.find(path); it != files_.end()) {
            path_out = path;
            return it->second.get();
        }
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = parse_text(ctx_, text.str(), path);
        // A failed parse is counted but not cached, so a later include of the same file reads and
        // parses it again.
        if (!parsed) {
            errors_++;
            path_out = path;
            return nullptr;
        }
        path_out = path;
        log(ctx_, XKB_LOG_LEVEL_DEBUG, "read %s\n", path.c_str());
        return (files_[path] = std::make_unique<ParsedFile>(std::move(*parsed))).get();
    }
    return nullptr;
}

// ---- Values ----

std::optional<ModMask> Compiler::mod_mask(const Expr &e, const std::string &file, int line)
{
    // Covers exactly the bits of declared modifiers. Example: 8 real and 2 virtual modifiers give
    // 0x3ff.
    const ModMask declared = mods_.size() >= 32 ? 0xffffffffu : (1u << mods_.size()) - 1;
    switch (e.kind) {
    case Expr::Kind::Number:
        // A bit without a modifier could neither be named nor written back.
        if (e.value < 0 || (static_cast<unsigned long long>(e.value) & ~static_cast<unsigned long long>(declared))) {
            error(file, line, "modifier mask " + e.text + " names undeclared modifiers");
            return std::nullopt;
        }
        return static_cast<ModMask>(e.value);
    case Expr::Kind::Ident: {
        if (iequals(e.text, "none"))
            return 0;
        if (iequals(e.text, "all") || iequals(e.text, "any"))
            return declared;
        // "ctrl" is an alias for Control, which is bit 2 of kRealModNames.
        if (iequals(e.text, "ctrl"))
            return 1u << 2;
        // Virtual modifier names are looked up in the same list, so a mask can mix real and
        // virtual modifiers.
        for (unsigned i = 0; i < mods_.size(); i++)
            if (iequals(e.text, mods_[i]))
                return 1u << i;
        error(file, line, "unknown modifier \"" + e.text + "\"");
        return std::nullopt;
    }
    case Expr::Kind::Binary:
        if (e.op == '+' || e.op == '-') {
            auto a = mod_mask(e.items[0], file, line);
            auto b = mod_mask(e.items[1], file, line);
            if (!a || !b)
                return std::nullopt;
            // '+' joins two masks and '-' removes bits. Example: "Shift+Control" is 0x5, and
            // "all-Lock" is the declared mask without bit 1.
            return e.op == '+' ? (*a | *b) : (*a & ~*b);
        }
        break;
    default:
        break;
    }
    error(file, line, "expected a modifier mask, got \"" + expr_to_string(e) + "\"");
    return std::nullopt;
}

// "Group2", "Level3" or a plain number, checked to lie in 1..max; 0-based.
std::optional<unsigned> Compiler::index_of(const Expr &e, const char *prefix, unsigned max, const std::string &file,
                                           int line)
{
    // Both "Group2" and a bare 2 give index 1. The prefix is matched without case and must be
    // followed by one or two digits, so stoll only sees short digit strings. Anything else leaves
    // n at -1, which the range check rejects.
    long long n = -1;
    size_t plen = std::string_view(prefix).size();
    if (e.kind == Expr::Kind::Number)
        n = e.value;
    else if (e.kind == Expr::Kind::Ident && e.text.size() > plen && e.text.size() <= plen + 2 &&
             iequals(e.text.substr(0, plen), prefix) &&
             std::all_of(e.text.begin() + static_cast<long>(plen), e.text.end(), ::isdigit))
        n = std::stoll(e.text.substr(plen));
    if (n < 1 || n > static_cast<long long>(max)) {
        error(file, line, std::string("bad ") + prefix + " index \"" + expr_to_string(e) + "\"");
        return std::nullopt;
    }
    return static_cast<unsigned>(n - 1);
}

std::optional<std::vector<std::vector<Keysym>>> Compiler::symbol_list(const Expr &e, const std::string &file,
                                                                      int line)
{
    // A keysym list must use square brackets. Inside it, a brace list puts several keysyms on one
    // level.
    if (e.kind != Expr::Kind::List || e.brace) {
        error(file, line, "expected a list of keysyms");
        return std::nullopt;
    }
    auto one = [&](const Expr &item) -> std::optional<Keysym> {
        if (item.kind == Expr::Kind::Number) {
            // A one-character number is a digit written as a keysym. Example: 1 becomes the keysym
            // of the character '1', which is 0x31, not the raw value 1.
            if (item.text.size() == 1) // a digit names the digit's keysym
                return static_cast<Keysym>('0' + item.value);
            if (item.value < 0 || item.value > XKB_KEYSYM_MAX) {
                error(file, line, "keysym value out of range: " + item.text);
                return std::nullopt;
            }
            return static_cast<Keysym>(item.value);
        }
        if (item.kind == Expr::Kind::Ident) {
            Keysym ks = keysym_from_name(item.text);
            // An unknown name is only a warning: it yields NoSymbol, and that then drops out of
            // its level like an explicit NoSymbol.
            if (ks == XKB_KEY_NoSymbol && item.text != "NoSymbol")
                warn(file, line, "unknown keysym \"" + item.text + "\", using NoSymbol");
            return ks;
        }
        error(file, line, "expected a keysym, got \"" + expr_to_string(item) + "\"");
        return std::nullopt;
    };
    std::vector<std::vector<Keysym>> levels;
    for (const Expr &item : e.items) {
        std::vector<Keysym> level;
        if (item.kind == Expr::Kind::List && item.brace) {
            for (const Expr &sub : item.items) {
                auto ks = one(sub);
                if (!ks)
                    return std::nullopt;
                // NoSymbol is dropped from the level, but the level keeps its place. Example: [a,
                // NoSymbol, b] gives three levels with an empty middle one.
                if (*ks != XKB_KEY_NoSymbol)
                    level.push_back(*ks);
            }
        } else {
            auto ks = one(item);
            if (!ks)
                return std::nullopt;
            if (*ks != XKB_KEY_NoSymbol)
                level.push_back(*ks);
        }
        levels.push_back(std::move(level));
    }
    // The level count is checked only after the whole list is built, so an overlong list fails as
    // a whole.
    if (levels.size() > kMaxLevels) {
        error(file, line, "too many levels in a keysym list");
        return std::nullopt;
    }
    return levels;
}

// A real key name wins over an alias of the same spelling. Only one step of aliasing is followed,
// and an unknown name comes back unchanged.
std::string Compiler::resolve_alias(const std::string &name) const
{
    if (keycodes_.code_of.count(name))
        return name;
    auto it = keycodes_.aliases.find(name);
    return it != keycodes_.aliases.end() ? it->second : name;
}

// ---- Statements ----

bool Compiler::virtual_mods(const Stmt &st, const std::string &file)
{
    // Returns false for other statements, so the section's own handling goes on. For
    // virtual_modifiers statements it returns true even after errors, so the caller treats the
    // statement as handled.
    if (st.kind != Stmt::Kind::VirtualMods)
        return false;
    for (const Expr &e : st.values) {
        // A "Name = value" entry arrives as a binary expression, and only its left side is used as
        // the name.
        const std::string &name = e.kind == Expr::Kind::Binary ? e.items[0].text : e.text;
        // Names already known are skipped without regard to case, so redeclaring a modifier in
        // another section does not give it a new bit.
        if (std::any_of(mods_.begin(), mods_.end(), [&](const std::string &m) { return iequals(m, name); }))
            continue;
        if (iequals(name, "none") || iequals(name, "all") || iequals(name, "any")) {
            error(file, st.line, "\"" + name + "\" cannot name a modifier");
            continue;
        }
        // Once the cap is reached, the rest of the statement's names are not looked at.
        if (mods_.size() >= kMaxMods) {
            error(file, st.line, "too many modifiers");
            return true;
        }
        // The new modifier's bit is its index, and it is visible to every later section, since
        // mods_ is shared.
        mods_.push_back(name);
    }
    return true;
}

void Compiler::statement(const Stmt &st, KeycodesInfo &info, const std::string &file)
{
    MergeMode mode = st.merge;
    switch (st.kind) {
    case Stmt::Kind::KeycodeDef:
        if (st.number < 0 || st.number > kMaxKeycode) {
            error(file, st.line, "keycode " + std::to_string(st.number) + " of <" + st.name + "> out of range");
            return;
        }
        info.add_key(st.name, st.number, mode);
        return;
    case Stmt::Kind::Alias:
        // Alias targets are not checked here. build_keys keeps only aliases whose target has a
        // keycode.
        if (!keeps_old(mode) || !info.aliases.count(st.name))
            info.aliases[st.name] = st.target;
        return;
    case Stmt::Kind::IndicatorName:
        if (st.number < 1 || st.number > 32) {
            error(file, st.line, "indicator index " + std::to_string(st.number) + " out of range 1..32");
            return;
        }
        if (!keeps_old(mode) || !info.indicators.count(st.number))
            info.indicators[st.number] = st.name;
        return;
    case Stmt::Kind::VarDef:
        // Only a plain "minimum = N" or "maximum = N" is accepted. Any other variable falls
        // through to the error after the switch.
        if (st.lhs.element.empty() && !st.lhs.index && st.value && st.value->kind == Expr::Kind::Number &&
            (iequals(st.lhs.field, "minimum") || iequals(st.lhs.field, "maximum"))) {
            long long v = st.value->value;
            if (v < 0 || v > kMaxKeycode) {
                error(file, st.line, st.lhs.field + " keycode out of range");
                return;
            }
            (iequals(st.lhs.field, "minimum") ? info.minimum : info.maximum) = v;
            return;
        }
        break;
    default:
        break;
    }
    error(file, st.line, "statement not allowed in xkb_keycodes");
}

void Compiler::statement(const Stmt &st, TypesInfo &info, const std::string &file)
{
    if (virtual_mods(st, file))
        return;
    if (st.kind != Stmt::Kind::KeyType) {
        error(file, st.line, "statement not allowed in xkb_types");
        return;
    }
    KeyType type;
    type.name = st.name;
    // Entries are keyed by their modifier mask, so map[X] and preserve[X] written as separate
    // fields fill one entry. The line is kept for the warning below.
    std::vector<std::pair<TypeEntry, int>> entries;
    std::map<unsigned, std::string> level_names;
    bool ok = true;
    for (const Stmt &def : st.body) {
        const std::string &field = def.lhs.field;
        // Missing values are rejected here first, so the branches below may dereference def.value.
        if (!def.value || !def.lhs.element.empty()) {
            error(file, def.line, "bad field \"" + lvalue_to_string(def.lhs) + "\" in type \"" + st.name + "\"");
            ok = false;
        } else if (iequals(field, "modifiers") && !def.lhs.index) {
            auto m = mod_mask(*def.value, file, def.line);
            ok &= m.has_value();
            type.mods = m.value_or(0);
        } else if ((iequals(field, "map") || iequals(field, "preserve")) && def.lhs.index) {
            auto m = mod_mask(*def.lhs.index, file, def.line);
            if (!m) {
                ok = false;
                continue;
            }
            auto it = std::find_if(entries.begin(), entries.end(), [&](auto &e) { return e.first.mods == *m; });
            if (it == entries.end()) {
                entries.push_back({TypeEntry{*m, 0, 0}, def.line});
                it = entries.end() - 1;
            }
            if (iequals(field, "map")) {
                auto level = index_of(*def.value, "Level", kMaxLevels, file, def.line);
                ok &= level.has_value();
                it->first.level = level.value_or(0);
            } else {
                auto p = mod_mask(*def.value, file, def.line);
                ok &= p.has_value();
                it->first.preserve = p.value_or(0);
            }
        } else if ((iequals(field, "level_name") || iequals(field, "levelname")) && def.lhs.index &&
                   def.value->kind == Expr::Kind::String) {
            auto level = index_of(*def.lhs.index, "Level", kMaxLevels, file, def.line);
            ok &= level.has_value();
            if (level)
                level_names[*level] = def.value->text;
        } else {
            error(file, def.line, "bad field \"" + lvalue_to_string(def.lhs) + "\" in type \"" + st.name + "\"");
            ok = false;
        }
    }
    // A type with any bad field is dropped whole rather than added half-built.
    if (!ok)
        return;
    unsigned levels = 1;
    for (auto &[entry, line] : entries) {
        // An entry can only match modifiers the type looks at. Preserve bits outside the entry's
        // own mask are cleared.
        if ((entry.mods & ~type.mods) != 0) {
            warn(file, line, "map entry of type \"" + st.name + "\" uses modifiers the type does not; ignored");
            continue;
        }
        entry.preserve &= entry.mods;
        // The level count is the highest level named by a map entry or a level name, plus one, and
        // at least 1. Example: modifiers = Shift, map[Shift] = Level2 and level_name[Level3] gives
        // 3 levels.
        levels = std::max(levels, entry.level + 1);
        type.entries.push_back(entry);
    }
    for (auto &[level, name] : level_names)
        levels = std::max(levels, level + 1);
    type.num_levels = levels;
    // Levels without a name get empty strings, so level_names always has num_levels items.
    type.level_names.resize(levels);
    for (auto &[level, name] : level_names)
        type.level_names[level] = name;
    info.add(std::move(type), st.merge);
}

void Compiler::statement(const Stmt &st, CompatInfo &info, const std::string &file)
{
    if (virtual_mods(st, file))
        return;
    // The identity decides which statements count as the same definition. Interprets are matched
    // by their printed expression, indicator maps by name, groups by number and variables by their
    // printed left side.
    std::string identity;
    switch (st.kind) {
    case Stmt::Kind::Interpret:
        identity = "interpret " + expr_to_string(*st.value);
        break;
    case Stmt::Kind::IndicatorMap:
        identity = "indicator " + st.name;
        break;
    case Stmt::Kind::Group:
        if (st.number < 1 || st.number > kMaxLayouts) {
            error(file, st.line, "group index out of range");
            return;
        }
        identity = "group " + std::to_string(st.number);
        break;
    case Stmt::Kind::VarDef:
        identity = lvalue_to_string(st.lhs);
        break;
    default:
        error(file, st.line, "statement not allowed in xkb_compatibility");
        return;
    }
    // The statement is stored as reprinted text, indented with a tab, rather than being
    // interpreted.
    info.add(CompatStatement{identity, stmt_to_string(st, "\t")}, st.merge);
}

void Compiler::statement(const Stmt &st, SymbolsInfo &info, const std::string &file)
{
    if (virtual_mods(st, file))
        return;
    switch (st.kind) {
    case Stmt::Kind::Key:
        key_statement(st, info, file);
        return;
    case Stmt::Kind::ModifierMap: {
        // kNumRealMods stands for "not found". Only real modifiers, or "ctrl" for Control, may
        // take modifier_map entries.
        unsigned mod = kNumRealMods;
        for (unsigned i = 0; i < kNumRealMods; i++)
            if (iequals(st.name, kRealModNames[i]))
                mod = i;
        if (iequals(st.name, "ctrl"))
            mod = 2;
        if (mod == kNumRealMods) {
            error(file, st.line, "modifier_map needs a real modifier, not \"" + st.name + "\"");
            return;
        }
        for (const Expr &e : st.values) {
            std::string entry;
            // Key names are stored through aliases, so an alias and its real name share one entry.
            // Keysym names are rewritten to their canonical spelling, so two spellings of one
            // keysym also share one entry.
            if (e.kind == Expr::Kind::KeyName)
                entry = "<" + resolve_alias(e.text) + ">";
            else if (e.kind == Expr::Kind::Ident && keysym_is_known_name(e.text))
                entry = keysym_name(keysym_from_name(e.text));
            else {
                warn(file, st.line, "modifier_map entry \"" + expr_to_string(e) + "\" is not a key or keysym");
                continue;
            }
            if (!keeps_old(st.merge) || !info.modmap.count(entry))
                info.modmap[entry] = mod;
        }
        return;
    }
    case Stmt::Kind::VarDef:
        // name[GroupN] = "..." is stored under the 0-based group index.
        if (iequals(st.lhs.field, "name") && st.lhs.element.empty() && st.lhs.index && st.value &&
            st.value->kind == Expr::Kind::String) {
            auto group = index_of(*st.lhs.index, "Group", kMaxLayouts, file, st.line);
            if (group && (!keeps_old(st.merge) || !info.group_names.count(*group)))
                info.group_names[*group] = st.value->text;
            return;
        }
        if (iequals(st.lhs.element, "key") || iequals(st.lhs.element, "action")) {
            warn(file, st.line, "default \"" + lvalue_to_string(st.lhs) + "\" is not supported; ignored");
            return;
        }
        break;
    default:
        break;
    }
    error(file, st.line, "statement not allowed in xkb_symbols");
}

void Compiler::key_statement(const Stmt &st, SymbolsInfo &info, const std::string &file)
{
    KeyInfo key;
    // A bare list fills the group after the highest one used so far. Example: symbols[Group2] =
    // [a] followed by a bare [b] puts b in Group3.
    unsigned next_bare_group = 0;
    std::optional<std::string> default_type;
    for (const Stmt &def : st.body) {
        const std::string &field = def.lhs.field;
        if (field.empty()) { // a bare [ ... ] list fills the next group
            if (next_bare_group >= kMaxLayouts) {
                error(file, def.line, "too many groups for key <" + st.name + ">");
                return;
            }
            auto levels = symbol_list(*def.value, file, def.line);
            // Any bad field drops the whole key, and nothing from it is stored.
            if (!levels)
                return;
            GroupInfo &g = key.group(next_bare_group++);
            g.has_syms = true;
            g.levels = std::move(*levels);
        } else if (iequals(field, "symbols") && def.value) {
            // A symbols field without an index sets Group1.
            unsigned group = 0;
            if (def.lhs.index) {
                auto g = index_of(*def.lhs.index, "Group", kMaxLayouts, file, def.line);
                if (!g)
                    return;
                group = *g;
            }
            auto levels = symbol_list(*def.value, file, def.line);
            if (!levels)
                return;
            GroupInfo &g = key.group(group);
            g.has_syms = true;
            g.levels = std::move(*levels);
            next_bare_group = std::max(next_bare_group, group + 1);
        } else if (iequals(field, "type") && def.value && def.value->kind == Expr::Kind::String) {
            if (!def.lhs.index) {
                default_type = def.value->text;
                continue;
            }
            auto g = index_of(*def.lhs.index, "Group", kMaxLayouts, file, def.line);
            if (!g)
                return;
            GroupInfo &group = key.group(*g);
            group.has_type = true;
            group.type = def.value->text;
        } else {
            // Actions, repeat and behaviours do not affect what a key types.
            log(ctx_, XKB_LOG_LEVEL_INFO, "%s:%d: field \"%s\" of key <%s> ignored\n", file.c_str(), def.line,
                lvalue_to_string(def.lhs).c_str(), st.name.c_str());
        }
    }
    // An unindexed type applies to every group that has no type of its own, whatever the field
    // order. If the key has no groups yet, group 0 is created to hold it.
    if (default_type) {
        if (key.groups.empty())
            key.group(0);
        for (auto &g : key.groups)
            if (!g.has_type) {
                g.has_type = true;
                g.type = *default_type;
            }
    }
    // Keys are stored under their real names. This depends on keycodes_ being complete, so an
    // alias defined later in the keycodes would not be seen here.
    std::string name = resolve_alias(st.name);
    if (!keycodes_.code_of.count(name)) {
        warn(file, st.line, "key <" + st.name + "> has no keycode; ignored");
        return;
    }
    info.add_key(name, std::move(key), st.merge == MergeMode::Default ? MergeMode::Override : st.merge);
}

// ---- Assembly ----

// The four types every keymap has, added when the types section lacks them.
void Compiler::build_types(xkb_keymap &km)
{
    km.types = std::move(types_.types);
    auto has = [&](const char *name) {
        return std::any_of(km.types.begin(), km.types.end(), [&](const KeyType &t) { return t.name == name; });
    };
    const ModMask shift = 1u << 0, lock = 1u << 1;
    if (!has("ONE_LEVEL"))
        km.types.push_back(KeyType{"ONE_LEVEL", 0, 1, {}, {"Any"}});
    if (!has("TWO_LEVEL"))
        km.types.push_back(KeyType{"TWO_LEVEL", shift, 2, {{shift, 1, 0}}, {"Base", "Shift"}});
    if (!has("ALPHABETIC"))
        km.types.push_back(
            KeyType{"ALPHABETIC", shift | lock, 2, {{shift, 1, 0}, {lock, 1, 0}}, {"Base", "Caps"}});
    if (!has("KEYPAD")) {
        ModMask numlock = 0;
        // NumLock counts only when declared as a virtual modifier spelled exactly "NumLock".
        // Without it, KEYPAD reacts to Shift alone.
        for (unsigned i = kNumRealMods; i < mods_.size(); i++)
            if (mods_[i] == "NumLock")
                numlock = 1u << i;
        KeyType keypad{"KEYPAD", shift | numlock, 2, {{shift, 1, 0}}, {"Base", "Number"}};
        if (numlock)
            keypad.entries.push_back({numlock, 1, 0});
        km.types.push_back(std::move(keypad));
    }
}

// Picks a type index from the symbols when a group has no usable type. Each list of names is tried
// in order, and the first name present in km.types wins. Every list ends in ONE_LEVEL, TWO_LEVEL,
// ALPHABETIC or KEYPAD, which build_types guarantees, so once it has run the final return is not
// reached.
unsigned Compiler::auto_type(const xkb_keymap &km, const GroupInfo &group)
{
    // Trailing empty levels do not count. Example: [a, A, NoSymbol] has width 2.
    size_t width = group.levels.size();
    while (width > 0 && group.levels[width - 1].empty())
        width--;
    auto single = [&](size_t level) -> Keysym {
        return level < width && group.levels[level].size() == 1 ? group.levels[level][0] : XKB_KEY_NoSymbol;
    };
    // Two levels form a case pair when each is a single keysym and each maps to the other.
    // Example: [a, A] is a pair, while [1, exclam] is not.
    auto alpha_pair = [&](size_t level) {
        Keysym lower = single(level), upper = single(level + 1);
        return lower && upper && lower != upper && keysym_to_upper(lower) == upper &&
               keysym_to_lower(upper) == lower;
    };
    bool keypad = keysym_is_keypad(single(0)) || keysym_is_keypad(single(1));
    std::vector<const char *> wanted;
    if (width <= 1)
        wanted = {"ONE_LEVEL"};
    else if (width == 2)
        wanted = {alpha_pair(0) ? "ALPHABETIC" : keypad ? "KEYPAD" : "TWO_LEVEL"};
    else if (alpha_pair(0))
        wanted = {alpha_pair(2) ? "FOUR_LEVEL_ALPHABETIC" : "FOUR_LEVEL_SEMIALPHABETIC", "FOUR_LEVEL",
                  "ALPHABETIC"};
    else if (keypad)
        wanted = {"FOUR_LEVEL_KEYPAD", "FOUR_LEVEL", "KEYPAD"};
    else
        wanted = {"FOUR_LEVEL", "TWO_LEVEL"};
    for (const char *name : wanted)
        for (unsigned i = 0; i < km.types.size(); i++)
            if (km.types[i].name == name)
                return i;
    return 0;
}

void Compiler::build_keys(xkb_keymap &km)
{
    const auto &codes = keycodes_.name_of;
    // An explicit minimum or maximum wins. Otherwise the range is the smallest to largest defined
    // code, or 8..255 when no keycodes exist.
    long long lo = keycodes_.minimum.value_or(codes.empty() ? 8 : codes.begin()->first);
    long long hi = keycodes_.maximum.value_or(codes.empty() ? 255 : codes.rbegin()->first);
    if (!codes.empty() && (codes.begin()->first < lo || codes.rbegin()->first > hi))
        error("(keycodes)", 0, "a keycode lies outside the minimum and maximum");
    if (lo > hi)
        error("(keycodes)", 0, "minimum keycode above maximum");
    // The range errors above are the only new ones possible here, since build() returned earlier
    // on any previous error.
    if (failed())
        return;
    km.min_keycode = static_cast<xkb_keycode_t>(lo);
    km.max_keycode = static_cast<xkb_keycode_t>(hi);
    // Keys are indexed by keycode minus the minimum. Example: with lo = 8, keycode 9 is at index
    // 1.
    km.keys.assign(static_cast<size_t>(hi - lo + 1), Key{});
    for (const auto &[code, name] : codes)
        km.keys[code - lo].name = name;
    for (const auto &[alias, real] : keycodes_.aliases)
        if (keycodes_.code_of.count(real) && !keycodes_.code_of.count(alias))
            km.aliases.emplace_back(alias, real);
    for (const auto &[index, name] : keycodes_.indicators)
        km.indicators[static_cast<int>(index)] = name;

    for (auto &[name, info] : symbols_.keys) {
        // key_statement stores only names that had a keycode, so at() finds each of them.
        Key &key = km.keys[keycodes_.code_of.at(name) - lo];
        size_t used = info.groups.size();
        // Trailing groups without symbols are dropped. Groups without symbols before the last one
        // with symbols are kept, with empty levels.
        while (used > 0 && !info.groups[used - 1].has_syms)
            used--;
        for (size_t g = 0; g < used; g++) {
            GroupInfo &gi = info.groups[g];
            KeyGroup group;
            // km.types.size() marks "no type chosen". An unknown type name keeps the mark, so the
            // type is chosen by auto_type.
            group.type = km.types.size();
            if (gi.has_type) {
                for (unsigned i = 0; i < km.types.size(); i++)
                    if (km.types[i].name == gi.type)
                        group.type = i;
                if (group.type == km.types.size())
                    warn("(symbols)", 0, "key <" + name + "> uses unknown type \"" + gi.type + "\"; choosing one");
            }
            if (group.type == km.types.size())
                group.type = auto_type(km, gi);
            unsigned levels = km.types[group.type].num_levels;
            if (gi.levels.size() > levels) {
                bool dropped = std::any_of(gi.levels.begin() + levels, gi.levels.end(),
                                           [](const auto &l) { return !l.empty(); });
                if (dropped)
                    log(ctx_, XKB_LOG_LEVEL_INFO, "key <%s> has more symbols than type \"%s\" has levels\n",
                        name.c_str(), km.types[group.type].name.c_str());
            }
            // Levels are cut or padded to the type's level count. Extra levels are dropped, and
            // missing ones become empty.
            gi.levels.resize(levels);
            group.levels = std::move(gi.levels);
            key.groups.push_back(std::move(group));
        }
        km.num_layouts = std::max(km.num_layouts, static_cast<unsigned>(key.groups.size()));
    }

    // A key belongs to at most one real modifier. Entries naming the key
    // win over entries naming one of its keysyms; a keysym entry binds the
    // first key (by keycode, group, level) that has the keysym.
    for (const auto &[entry, mod] : symbols_.modmap) {
        // The first pass binds keys named directly. The second pass sees these modmaps set and
        // leaves those keys alone.
        if (entry.front() != '<')
            continue;
        auto it = keycodes_.code_of.find(entry.substr(1, entry.size() - 2));
        if (it != keycodes_.code_of.end())
            km.keys[it->second - lo].modmap = 1u << mod;
    }
    for (const auto &[entry, mod] : symbols_.modmap) {
        if (entry.front() == '<')
            continue;
        Keysym sym = keysym_from_name(entry);
        auto has_sym = [sym](const Key &key) {
            for (const KeyGroup &g : key.groups)
                for (const auto &level : g.levels)
                    if (std::find(level.begin(), level.end(), sym) != level.end())
                        return true;
            return false;
        };
        // Keys are searched in keycode order, and the first key with the keysym at any group or
        // level is chosen. If that key already has a modifier, the entry binds nothing.
        auto key = std::find_if(km.keys.begin(), km.keys.end(), has_sym);
        if (key != km.keys.end() && key->modmap == 0)
            key->modmap = 1u << mod;
    }

    unsigned names = 0;
    for (const auto &[g, n] : symbols_.group_names)
        names = std::max(names, g + 1);
    // The name list covers every layout in use and every named group, whichever is longer. Gaps
    // are empty strings.
    km.group_names.resize(std::max(names, km.num_layouts));
    for (const auto &[g, n] : symbols_.group_names)
        km.group_names[g] = n;
}

// The collected types, compat statements and symbol levels are moved out into the keymap. A second
// call would find them empty.
xkb_keymap *Compiler::build(const Components &names)
{
    if (failed())
        return nullptr;
    auto km = std::make_unique<xkb_keymap>();
    km->keycodes_name = names.keycodes;
    km->types_name = names.types;
    km->compat_name = names.compat;
    km->symbols_name = names.symbols;
    km->mods = mods_;
    // Types must be in place before build_keys, which resolves type names to indices and may call
    // auto_type.
    build_types(*km);
    km->compat = std::move(compat_.stmts);
    build_keys(*km);
    // build_keys can add range errors of its own, so failure is checked again.
    if (failed())
        return nullptr;
    // The keymap takes its own context reference. release() hands ownership of the keymap to the
    // caller.
    km->ctx = xkb_context_ref(ctx_);
    return km.release();
}

} // namespace

// Keycodes go first, because key statements and modifier_map entries resolve names against them.
// An error in any of the four components makes the result null.
xkb_keymap *compile_components(xkb_context *ctx, const Components &components)
{
    Compiler compiler(ctx);
    compiler.compile_component(SectionKind::Keycodes, components.keycodes, "(keycodes)");
    compiler.compile_component(SectionKind::Types, components.types, "(types)");
    compiler.compile_component(SectionKind::Compat, components.compat, "(compat)");
    compiler.compile_component(SectionKind::Symbols, components.symbols, "(symbols)");
    return compiler.build(components);
}

xkb_keymap *compile_keymap_file(xkb_context *ctx, const ParsedFile &file, const std::string &file_name)
{
    if (!file.is_keymap) {
        log(ctx, XKB_LOG_LEVEL_ERROR, "%s: no xkb_keymap block found\n", file_name.c_str());
        return nullptr;
    }
    // Sections are compiled in this fixed order, whatever their order in the file. Section kinds
    // outside this list, such as geometry, are not compiled.
    const SectionKind order[] = {SectionKind::Keycodes, SectionKind::Types, SectionKind::Compat,
                                 SectionKind::Symbols};
    Components names;
    std::string *name_of[] = {&names.keycodes, &names.types, &names.compat, &names.symbols};
    Compiler compiler(ctx);
    // Exactly one section of each of the four kinds is required. A duplicate or a missing one
    // stops compilation before build().
    for (size_t i = 0; i < 4; i++) {
        const Section *found = nullptr;
        for (const Section &sec : file.sections) {
            if (sec.kind != order[i])
                continue;
            if (found) {
                log(ctx, XKB_LOG_LEVEL_ERROR, "%s:%d: more than one %s section\n", file_name.c_str(), sec.line,
                    section_keyword(sec.kind));
                return nullptr;
            }
            found = &sec;
        }
        if (!found) {
            log(ctx, XKB_LOG_LEVEL_ERROR, "%s: required section %s missing\n", file_name.c_str(),
                section_keyword(order[i]));
            return nullptr;
        }
        *name_of[i] = found->name;
        compiler.compile_section(*found, file_name);
    }
    return compiler.build(names);
}

} // namespace keyweave
