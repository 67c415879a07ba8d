// Fuzz target: whole rules through the host and every plug-in.
//
// Input: the first byte picks the rule family, the rest is one rule line as
// kvrule reads it from a file.  Properties: no sanitizer report; every
// listing of an accepted rule is one line of plain text; the save text of an
// accepted rule builds the same blobs again.
#include "fuzz_support.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

korvan::Rule build(const std::vector<std::string> &words, uint16_t family, const korvan::Entry &entry,
		   std::map<std::string, int> revisions = {})
{
	korvan::set_rule_family(family);
	korvan::RuleOptions options;
	options.family = family;
	options.loader = &kvfuzz::loader(family);
	options.entry = entry;
	options.revisions = std::move(revisions);
	return korvan::build_rule(words, options);
}

void check_round_trip(const korvan::Rule &rule)
{
	const std::string text = korvan::rule_save_text(rule);
	std::vector<std::string> words;
	if (!korvan::split_words(text, words))
		kvfuzz::finding("save text does not split into words:" + text);
	std::map<std::string, int> revisions;
	for (const korvan::BuiltExtension &m : rule.matches)
		revisions[korvan::listing_record(m, rule.family).name] = m.blob->revision;
	if (rule.target)
		revisions[korvan::listing_record(*rule.target, rule.family).name] = rule.target->blob->revision;
	// From an empty entry, as a saved rule is read back: whatever the
	// entry holds (addresses, interfaces, protocol) must be in the text.
	korvan::Rule again;
	try {
		again = build(words, rule.family, korvan::Entry{}, revisions);
	} catch (const kvfuzz::Refused &) {
		kvfuzz::finding("save text is refused:" + text);
	}
	std::string why;
	if (!korvan::same_rules(rule, again, &why))
		kvfuzz::finding("save text builds another rule (" + why + "):" + text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	const uint16_t family = kvfuzz::families[data[0] % 4];
	kvfuzz::loader(family);
	const std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
	if (line.find('\0') != std::string::npos || line.find('\n') != std::string::npos)
		return 0; // a rule file line holds neither
	std::vector<std::string> words;
	if (!korvan::split_words(line, words) || words.empty())
		return 0;
	korvan::Rule rule;
	try {
		rule = build(words, family, korvan::Entry{});
	} catch (const kvfuzz::Refused &) {
		return 0;
	}
	try {
		kvfuzz::check_listings(rule);
		check_round_trip(rule);
	} catch (const kvfuzz::Refused &refused) {
		kvfuzz::finding("listing an accepted rule ended with status " + std::to_string(refused.status));
	}
	return 0;
}
