// kvrule: builds rules through the rule-extension plug-ins and prints their
// blobs, print, save and translation forms; lists stored blobs; shows an
// extension's help; lists the registered records.
#include "korvan/host.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#ifndef KORVAN_SUITE_VERSION
#error "KORVAN_SUITE_VERSION (the suite's version, from the build) is not defined"
#endif

// Written to standard output by -h, or by --help when --help is the last word and no rule word
// came before it. finish_output then decides the exit status, so a failed write of this text still
// ends with 1.
const char usage_text[] =
	"Usage:\n"
	"  kvrule [OPTION]... RULE              build one rule and list it\n"
	"  kvrule [OPTION]... --file FILE|-     one RULE per line; # comments and blank lines skipped\n"
	"  kvrule [OPTION]... --match-blob HEX... [--target-blob HEX]\n"
	"                                       list stored blobs (match blobs, then a target blob)\n"
	"  kvrule [OPTION]... -m NAME --help    the match's help text (-j NAME --help: the target's)\n"
	"  kvrule [OPTION]... --list            every record the plug-ins of the directory register\n"
	"  kvrule --help | --version\n"
	"Options may stand before or after the rule.\n"
	"\n"
	"RULE:\n"
	"  [entry part]... { -m NAME [[!] --option [arg]...] }... [ -j TARGET [options...] ]\n"
	"  Entry parts (each at most once; -s, -d, -i and -o in IPv4 and IPv6 rules only):\n"
	"    [!] -p, --protocol PROTO         protocol name or number, or all\n"
	"    [!] -s, --source ADDR[/PREFIX|/MASK]\n"
	"    [!] -d, --destination ADDR[/PREFIX|/MASK]\n"
	"                                     numeric address of the rule's family\n"
	"    [!] -i, --in-interface NAME[+]   interface name; a trailing + matches every\n"
	"    [!] -o, --out-interface NAME[+]  name that starts with the text before it\n"
	"  TARGET: a target extension; a standard verdict ACCEPT, DROP, RETURN (QUEUE in\n"
	"    IPv4 and IPv6 rules, CONTINUE in bridge rules); else the name of a user chain\n"
	"    to jump to (letters, digits, _ - ., at most 28 characters).\n"
	"  ARP rules: [!] --h-length N[/MASK] (or -l) tests the hardware-address length.\n"
	"  Bridge rules: a negated value may also be written --option ! value.\n"
	"\n"
	"Options:\n"
	"  -4, -6, --bridge, --arp   the rule family (default -4)\n"
	"  -n, --numeric             print numbers, not host, service or protocol names\n"
	"  --show=FORMS              comma list of what to write for each rule, in this order:\n"
	"                              rule       the rule's input line (or words) as read\n"
	"                              blob       the blobs in hexadecimal\n"
	"                              print      the readable listing\n"
	"                              save       the option text that builds the rule again\n"
	"                              translate  the rule in the successor rule language,\n"
	"                                         or \"untranslatable\"\n"
	"                            default: save,translate\n"
	"  --check-roundtrip         build each rule again from its save text; fail unless\n"
	"                            the blobs, the rule entry and the verdict are the same\n"
	"  --escape-quotes           translations write quoted text (log prefixes) with a\n"
	"                            backslash before each double quote, for a\n"
	"                            double-quoted context\n"
	"  --revision NAME=R         use revision R of extension NAME (repeatable)\n"
	"  --entry OFFSET=HEX        preset bytes of the rule entry (repeatable)\n"
	"  --plugin-dir DIR          the plug-in directory\n"
	"  --file FILE               read rules from FILE, or standard input for -;\n"
	"                            messages name the file and line (FILE:LINE: ...)\n"
	"  --match-blob HEX...       stored match blobs to list\n"
	"  --target-blob HEX         a stored target blob to list\n"
	"  --list                    list the registered records\n"
	"  -h, --help                this text\n"
	"  --version                 the suite's version\n"
	"\n"
	"Environment:\n"
	"  KORVAN_PLUGIN_DIR         plug-in directory when --plugin-dir is not given\n"
	"                            (else the one installed beside kvrule)\n"
	"\n"
	"Exit status: 0 success, 1 other problem (files, output, round trip),\n"
	"2 bad rule or option, 3 kernel feature missing, 4 resource problem.\n";

// The format must hold exactly one %s, which receives `what`. This exits directly with
// KV_PARAMETER_PROBLEM rather than through kv_params->exit_err, so option errors never reach the
// plug-in error callback.
[[noreturn]] void usage_error(const char *format, const std::string &what)
{
	std::fprintf(stderr, "kvrule: ");
	std::fprintf(stderr, format, what.c_str());
	std::fprintf(stderr, "\nTry `kvrule --help' for more information.\n");
	std::exit(KV_PARAMETER_PROBLEM);
}

// The message goes in as an argument to "%s", so a % inside a file name or rule text is printed as
// it is and never read as a conversion.
[[noreturn]] void fatal(int status, const std::string &message) { kv_params->exit_err(status, "%s", message.c_str()); }

struct Forms {
	// These defaults give the "save,translate" of the usage text. The order of the fields here
	// does not set the output order; write_forms does.
	bool rule = false, blob = false, print = false, save = true, translate = true;
};

Forms parse_forms(const std::string &list)
{
	// Everything starts off, so --show=blob writes only the blobs. A later --show replaces an
	// earlier one completely.
	Forms f{false, false, false, false, false};
	size_t start = 0;
	// Using <= rather than < lets an empty list or a trailing comma produce an empty form, which
	// is rejected. For example, "save," yields "save" and then "", and "" fails as an unknown
	// form.
	while (start <= list.size()) {
		size_t comma = list.find(',', start);
		// For "blob,print": comma is 4, so the first form is "blob" and start becomes 5. The next
		// find gives npos, so the rest of the text, "print", is the last form and the loop breaks.
		std::string form = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (form == "rule")
			f.rule = true;
		else if (form == "blob")
			f.blob = true;
		else if (form == "print")
			f.print = true;
		else if (form == "save")
			f.save = true;
		else if (form == "translate")
			f.translate = true;
		else
			usage_error("unknown form \"%s\" in --show", form);
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
	return f;
}

struct Settings {
	// Carries the family, the preset entry, the --revision choices and the loader. Every mode
	// builds or rebuilds rules from this.
	korvan::RuleOptions rule;
	std::string plugin_dir;
	bool numeric = false;
	bool escape_quotes = false; // translation params' escape_quotes
	bool check_roundtrip = false;
	bool list = false;
	Forms forms;
	std::string file;
	std::vector<std::string> match_blobs;
	std::string target_blob;
	std::vector<std::string> rule_words;
};

// Output that could not be written is a failure of the run, not a success
// with nothing to show: 0 when everything reached standard output, else a
// message and 1.
int finish_output()
{
	// ferror also catches writes that failed earlier, when the full buffer was emptied in the
	// middle of the run. A successful final flush alone would not show that.
	if (std::fflush(stdout) == 0 && !std::ferror(stdout))
		return 0;
	std::fprintf(stderr, "kvrule: error writing output: %s\n", std::strerror(errno));
	return 1;
}

// `input`: the rule as read, for --show=rule.
void write_forms(const korvan::Rule &rule, const Settings &s, const std::string &input)
{
	// Written whole per rule; the text's room is kept from rule to rule.
	static std::string out;
	// The buffer is static, so the previous rule's text must be dropped before appending.
	out.clear();
	if (s.forms.rule)
		out.append("rule: ").append(korvan::listing_text(input)).append("\n");
	if (s.forms.blob)
		out.append("blob:").append(korvan::rule_blob_text(rule)).append("\n");
	if (s.forms.print)
		out.append("print:").append(korvan::rule_print_text(rule, s.numeric)).append("\n");
	if (s.forms.save)
		out.append("save:").append(korvan::rule_save_text(rule)).append("\n");
	if (s.forms.translate) {
		std::optional<std::string> xlate = korvan::rule_translate_text(rule, s.numeric, s.escape_quotes);
		// There are three outcomes. No value means the rule cannot be translated. An empty
		// translation prints "translate:" with no trailing space. Anything else follows a single
		// space.
		if (!xlate)
			out.append("translate: untranslatable\n");
		else if (xlate->empty())
			out.append("translate:\n");
		else
			out.append("translate: ").append(*xlate).append("\n");
	}
	// One write per rule keeps a rule's forms together in the stdout buffer.
	std::fwrite(out.data(), 1, out.size(), stdout);
}

// Builds the rule again from its own save text: the blobs (built or stored)
// must not change.
void check_roundtrip(const korvan::Rule &rule, const Settings &s)
{
	// The save text is split exactly as a rule line from --file would be, so quoting written by
	// the save form must read back.
	std::string text = korvan::rule_save_text(rule);
	std::vector<std::string> words;
	if (!korvan::split_words(text, words))
		fatal(KV_OTHER_PROBLEM, "round trip: unbalanced quotes in save text:" + text);
	// From the preset entry, so that the save text must carry the entry
	// parts itself.
	korvan::RuleOptions again = s.rule;
	// The blobs keep their revisions, whatever the default would be.
	for (const korvan::BuiltExtension &m : rule.matches)
		again.revisions[korvan::listing_record(m, rule.family).name] = m.blob->revision;
	if (rule.target)
		again.revisions[korvan::listing_record(*rule.target, rule.family).name] = rule.target->blob->revision;
	// The rebuild uses the same loader and family as the original, so only the save text and the
	// pinned revisions can differ.
	korvan::Rule rebuilt = korvan::build_rule(words, again);
	std::string why;
	// same_rules fills `why` with the first difference. The message then shows both that
	// difference and the save text that caused it.
	if (!korvan::same_rules(rule, rebuilt, &why))
		fatal(KV_OTHER_PROBLEM, "round trip failed (" + why + ") for save text:" + text);
}

void run_rule(const std::vector<std::string> &words, const Settings &s, const std::string &input)
{
	// A build error exits through kv_params->exit_err, so nothing of this rule is written.
	korvan::Rule rule = korvan::build_rule(words, s.rule);
	// The round trip runs before anything is written, so a rule that fails it exits with no output
	// of its own.
	if (s.check_roundtrip)
		check_roundtrip(rule, s);
	write_forms(rule, s, input);
}

// The words as one line that reads back as the same words.
std::string join_words(const std::vector<std::string> &words)
{
	// For the words -m and comment, the result is "-m comment", each word passed through
	// quote_word. No space comes before the first word.
	std::string line;
	for (const std::string &w : words)
		line += (line.empty() ? "" : " ") + korvan::quote_word(w);
	return line;
}

// True when both descriptors lead to one file (or neither can be asked).
bool same_file(int a, int b)
{
	struct stat sa, sb;
	// If either descriptor cannot be examined, this answers true. That picks the flush setting
	// that keeps plug-in warnings beside the rules.
	if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0)
		return true;
	return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct CloseFile {
	// Used only for a file this function opened. stdin is never placed in `opened`, so it is never
	// closed here.
	void operator()(FILE *f) const { std::fclose(f); }
};

void run_file(const Settings &s)
{
	// "-" reads standard input, and messages then call it "stdin".
	const bool from_stdin = s.file == "-";
	// Messages name the file as given: "rules:12: ...".
	const std::string shown = from_stdin ? "stdin" : s.file;
	std::unique_ptr<FILE, CloseFile> opened;
	FILE *in = stdin;
	if (!from_stdin) {
		opened.reset(std::fopen(s.file.c_str(), "r"));
		if (!opened)
			fatal(KV_OTHER_PROBLEM, "cannot open " + s.file + ": " + std::strerror(errno));
		in = opened.get();
	}
	struct stat st;
	// Opening a directory for reading can succeed, and the failure would only show at the first
	// read. This check reports EISDIR up front, before any line is read.
	if (fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode))
		fatal(KV_OTHER_PROBLEM, "cannot read " + shown + ": " + std::strerror(EISDIR));

	struct LineBuffer {
		// getline allocates and grows this buffer itself. The destructor frees it even when a
		// fatal error unwinds as an exception, as the test helpers make it do.
		char *data = nullptr;
		size_t capacity = 0;
		~LineBuffer() { std::free(data); }
	} buffer;
	// The line and its words live across the loop, so that their room is
	// reused from rule to rule.
	std::vector<std::string> words;
	std::string line;
	unsigned long number = 0;
	// getline returns -1 both at end of file and on a read error. The ferror check after the loop
	// tells the two apart.
	for (ssize_t length; (length = getline(&buffer.data, &buffer.capacity, in)) >= 0;) {
		// The counter advances for every physical line, including skipped ones, so messages give
		// the file's real line number.
		++number;
		const std::string_view read(buffer.data, static_cast<size_t>(length));
		size_t first = read.find_first_not_of(" \t\r\n");
		// Blank lines and lines whose first non-blank character is '#' are skipped, for example "
		// # note".
		if (first == std::string_view::npos || read[first] == '#')
			continue;
		// Both ends are trimmed. For example, "  -p tcp \r\n" becomes "-p tcp". find_last_not_of
		// cannot be npos here, because `first` already found a non-blank character.
		line.assign(read.substr(first, read.find_last_not_of(" \t\r\n") + 1 - first));
		// This is set before the checks below, so their messages and any error from building the
		// rule carry the "FILE:LINE:" prefix.
		korvan::set_error_line(shown, number);
		// getline's length counts bytes past an embedded zero byte, so such a line is refused
		// rather than passed on.
		if (line.find('\0') != std::string::npos)
			fatal(KV_PARAMETER_PROBLEM, "the line holds a zero byte");
		if (!korvan::split_words(line, words))
			fatal(KV_PARAMETER_PROBLEM, "unterminated quote");
		run_rule(words, s, line);
	}
	if (std::ferror(in)) {
		// The line prefix is cleared first, so a read error is not blamed on the last rule's line.
		korvan::clear_error_line();
		fatal(KV_OTHER_PROBLEM, "error reading " + shown + ": " + std::strerror(errno));
	}
	korvan::clear_error_line();
}

korvan::BuiltExtension stored_extension(korvan::Kind kind, const std::string &hex, const Settings &s)
{
	std::vector<unsigned char> bytes;
	if (!korvan::parse_hex(hex, bytes))
		fatal(KV_PARAMETER_PROBLEM, "\"" + hex + "\" is not an even number of hexadecimal digits");
	// The blob's header supplies the name and revision used to find its record below.
	korvan::BlobPtr blob = korvan::copy_blob(bytes.data(), bytes.size());
	// The plug-in must be loaded before the lookup, because the record exists only once the
	// plug-in has registered it.
	s.rule.loader->require(kind, blob->name);
	const korvan::Record *record = korvan::find_listing_record(kind, blob.get(), s.rule.family);
	if (record == nullptr)
		fatal(KV_PARAMETER_PROBLEM, std::string("no ") + korvan::kind_name(kind) + " \"" + blob->name +
						    "\" revision " + std::to_string(blob->revision) + " for " +
						    korvan::family_name(s.rule.family) + " rules");
	// The blob must hold the header and the record's whole payload, so later reads at
	// KV_BLOB_HEADER_SIZE + payload_size stay within the copied bytes.
	if (bytes.size() < KV_BLOB_HEADER_SIZE + record->payload_size)
		fatal(KV_PARAMETER_PROBLEM, std::string("the stored blob is too short for ") + record->name);
	return korvan::BuiltExtension{record, std::move(blob)};
}

// The blob options as given, for --show=rule.
std::vector<std::string> blob_words(const Settings &s)
{
	// Match blobs A and B with target T give the words "--match-blob A B --target-blob T".
	std::vector<std::string> words;
	if (!s.match_blobs.empty())
		words.push_back("--match-blob");
	words.insert(words.end(), s.match_blobs.begin(), s.match_blobs.end());
	if (!s.target_blob.empty()) {
		words.push_back("--target-blob");
		words.push_back(s.target_blob);
	}
	return words;
}

void run_blobs(const Settings &s)
{
	// There are no entry parts to parse here, so the rule entry comes only from the --entry
	// presets.
	korvan::Rule rule;
	rule.family = s.rule.family;
	rule.entry = s.rule.entry;
	for (const std::string &hex : s.match_blobs)
		rule.matches.push_back(stored_extension(korvan::Kind::match, hex, s));
	if (!s.target_blob.empty())
		rule.target = stored_extension(korvan::Kind::target, s.target_blob, s);
	if (s.check_roundtrip)
		check_roundtrip(rule, s);
	write_forms(rule, s, join_words(blob_words(s)));
}

// "-m NAME --help" or "-j NAME --help".
bool run_help(const Settings &s)
{
	const std::vector<std::string> &w = s.rule_words;
	// Only exactly three words qualify. Any other shape returns false, and main then builds the
	// words as a rule.
	if (w.size() != 3 || w[2] != "--help" || (w[0] != "-m" && w[0] != "-j"))
		return false;
	korvan::Kind kind = w[0] == "-m" ? korvan::Kind::match : korvan::Kind::target;
	s.rule.loader->require(kind, w[1]);
	// -1 is passed to find_record when no --revision names this extension.
	int revision = -1;
	if (auto r = s.rule.revisions.find(w[1]); r != s.rule.revisions.end())
		revision = r->second;
	const korvan::Record *record = korvan::find_record(kind, w[1], s.rule.family, revision);
	if (record == nullptr)
		fatal(KV_PARAMETER_PROBLEM, "no such revision of " + w[1]);
	// A record without a help function prints nothing but still counts as handled.
	if (record->help)
		record->help();
	return true;
}

void run_list(const Settings &s)
{
	// Every plug-in in the directory is loaded first, so the list holds all records and not only
	// those already required.
	s.rule.loader->load_all();
	for (const korvan::Record *r : korvan::registered_records()) {
		const char *protocol = r->options ? "option-table" : r->legacy_options ? "getopt" : "no-options";
		// The temporary std::string in the kernel-name branch lives until the end of this full
		// expression, so its c_str() stays valid while printf runs.
		std::printf("%-6s %-12s rev %u family %-6s payload %llu compare %llu %s%s%s\n",
			    korvan::kind_name(r->kind), r->name, r->revision, korvan::family_name(r->family),
			    static_cast<unsigned long long>(r->payload_size),
			    static_cast<unsigned long long>(r->compare_size), protocol,
			    r->kernel_name ? (std::string(" kernel-name ") + r->kernel_name).c_str() : "",
			    r->is_alias() ? " alias" : "");
	}
}

void parse_entry_setting(const std::string &value, korvan::Entry &entry)
{
	size_t eq = value.find('=');
	uint32_t offset;
	std::vector<unsigned char> bytes;
	// The final bound check keeps the copy inside the entry. For example, OFFSET=4 with HEX "aabb"
	// writes bytes 4 and 5. A later --entry overwrites an earlier one where they overlap.
	if (eq == std::string::npos ||
	    !korvan_strtoui(value.substr(0, eq).c_str(), nullptr, &offset, 0, KV_ENTRY_SIZE) ||
	    !korvan::parse_hex(value.substr(eq + 1), bytes) || offset + bytes.size() > KV_ENTRY_SIZE)
		usage_error("bad --entry \"%s\" (OFFSET=HEX within the rule entry)", value);
	std::memcpy(entry.data() + offset, bytes.data(), bytes.size());
}

Settings parse_command_line(int argc, char **argv)
{
	// Tool options may stand anywhere; every other word belongs to the rule.
	Settings s;
	int i = 1;
	// Options written "--name=value" or "--name value".
	auto value_of = [&](const std::string &arg, const char *name, std::string &out) {
		std::string prefix = std::string(name) + "=";
		if (arg.compare(0, prefix.size(), prefix) == 0) {
			out = arg.substr(prefix.size());
			return true;
		}
		if (arg == name) {
			if (i + 1 >= argc)
				usage_error("%s requires a value", name);
			out = argv[++i];
			return true;
		}
		return false;
	};
	// Tool options may appear anywhere, and the last family option wins.
	for (; i < argc; ++i) {
		std::string arg = argv[i], value;
		if (arg == "-4")
			s.rule.family = KV_FAMILY_IPV4;
		else if (arg == "-6")
			s.rule.family = KV_FAMILY_IPV6;
		else if (arg == "--bridge")
			s.rule.family = KV_FAMILY_BRIDGE;
		else if (arg == "--arp")
			s.rule.family = KV_FAMILY_ARP;
		else if (arg == "-n" || arg == "--numeric")
			s.numeric = true;
		else if (arg == "--escape-quotes")
			s.escape_quotes = true;
		else if (arg == "--check-roundtrip")
			s.check_roundtrip = true;
		else if (arg == "--list")
			s.list = true;
		else if (arg == "-h" || (arg == "--help" && i == argc - 1 && s.rule_words.empty())) {
			std::fputs(usage_text, stdout);
			// Exiting through finish_output gives status 1 if the help text could not be written.
			std::exit(finish_output());
		} else if (arg == "--version") {
			std::fputs("kvrule (korvan suite) " KORVAN_SUITE_VERSION "\n", stdout);
			std::exit(finish_output());
		} else if (value_of(arg, "--show", value))
			s.forms = parse_forms(value);
		else if (value_of(arg, "--plugin-dir", value))
			s.plugin_dir = value;
		else if (value_of(arg, "--file", value))
			s.file = value;
		else if (value_of(arg, "--entry", value))
			parse_entry_setting(value, s.rule.entry);
		else if (value_of(arg, "--revision", value)) {
			size_t eq = value.find('=');
			uint32_t revision;
			// An empty name ("=3") or a missing '=' is rejected. The number is read by
			// korvan_strtoui with the bounds 0 and 255.
			if (eq == std::string::npos || eq == 0 ||
			    !korvan_strtoui(value.substr(eq + 1).c_str(), nullptr, &revision, 0, 255))
				usage_error("bad --revision \"%s\" (NAME=R)", value);
			s.rule.revisions[value.substr(0, eq)] = static_cast<int>(revision);
		} else if (value_of(arg, "--target-blob", value))
			s.target_blob = value;
		else if (arg == "--match-blob") {
			// Words are taken until one starts with '-'. For example, "--match-blob aa bb -4"
			// takes "aa" and "bb" and leaves -4 as an option.
			while (i + 1 < argc && argv[i + 1][0] != '-')
				s.match_blobs.push_back(argv[++i]);
			if (s.match_blobs.empty())
				usage_error("%s requires at least one blob", arg);
		} else
			s.rule_words.push_back(arg); // a word of the rule
	}
	return s;
}

} // namespace

int main(int argc, char **argv)
{
	// The name is set before the command line is parsed, so even the earliest messages carry it.
	korvan::set_program_name("kvrule");
	Settings s = parse_command_line(argc, argv);
	if (s.plugin_dir.empty())
		s.plugin_dir = korvan::PluginLoader::default_dir();
	// The loader lives in main for the whole run. Every mode reaches it through s.rule.loader.
	korvan::PluginLoader loader(s.plugin_dir, s.rule.family);
	s.rule.loader = &loader;
	korvan::set_rule_family(s.rule.family);

	// Whole lines at a time: output is large for rule files.
	static char buffer[1 << 16];
	// setvbuf must come before any output on stdout. The buffer is static, so it stays valid when
	// exit() flushes it after main returns.
	std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
	// Written in whole blocks unless standard error goes to the same file,
	// where a plug-in's warning must stay next to the rules around it.
	korvan::set_capture_flushes(same_file(STDOUT_FILENO, STDERR_FILENO));

	// A blob listing is chosen by either blob option on its own.
	bool blobs = !s.match_blobs.empty() || !s.target_blob.empty();
	// At most one of --list, --file and blob listing may be chosen. Rule words are allowed only
	// when none is, so "--list -p tcp" fails on "-p".
	int modes = (s.list ? 1 : 0) + (blobs ? 1 : 0) + (!s.file.empty() ? 1 : 0);
	if (modes > 1)
		usage_error("%s", "--list, --file and blob listing cannot be combined");
	if (modes == 1 && !s.rule_words.empty())
		usage_error("unexpected argument \"%s\"", s.rule_words.front());

	if (s.list)
		run_list(s);
	else if (blobs)
		run_blobs(s);
	else if (!s.file.empty())
		run_file(s);
	else if (!run_help(s)) {
		if (s.rule_words.empty())
			usage_error("%s", "no rule given");
		run_rule(s.rule_words, s, join_words(s.rule_words));
	}
	// Failures inside the modes have already exited with their own status. Reaching this point
	// leaves only the output check.
	return finish_output();
}
