// What the payload group's fuzz targets share: one option argument of one
// match, built through the host with every plug-in of the plug-in folder
// loaded, then listed and built again from its save text.
//
// Properties: no sanitizer report; every listing of an accepted argument is
// one line of plain text; the save text builds the same blobs again.
#pragma once

#include "fuzz_support.hpp"

#include <string>
#include <vector>

namespace payload_fuzz {

inline korvan::Rule build(const std::vector<std::string> &words, std::map<std::string, int> revisions)
{
	korvan::set_rule_family(KV_FAMILY_IPV4);
	korvan::RuleOptions options;
	options.family = KV_FAMILY_IPV4;
	options.loader = &kvfuzz::loader(KV_FAMILY_IPV4);
	options.revisions = std::move(revisions);
	return korvan::build_rule(words, options);
}

// Builds "-m <match> [!] --<option> <argument>" at the given revision and
// checks the listings and the round trip of an accepted rule.
inline void fuzz_argument(const char *match, int revision, bool invert, const char *option, const std::string &argument)
{
	if (argument.find('\0') != std::string::npos)
		return; // an argument is a C string
	const std::map<std::string, int> revisions = {{match, revision}};
	std::vector<std::string> words = {"-m", match};
	if (invert)
		words.push_back("!");
	words.push_back(std::string("--") + option);
	words.push_back(argument);

	korvan::Rule rule;
	try {
		rule = build(words, revisions);
	} catch (const kvfuzz::Refused &) {
		return;
	}
	std::string text;
	try {
		kvfuzz::check_listings(rule);
		text = korvan::rule_save_text(rule);
	} catch (const kvfuzz::Refused &refused) {
		kvfuzz::finding("listing an accepted argument ended with status " + std::to_string(refused.status));
	}
	std::vector<std::string> again_words;
	if (!korvan::split_words(text, again_words))
		kvfuzz::finding("save text does not split into words:" + text);
	korvan::Rule again;
	try {
		again = build(again_words, revisions);
	} catch (const kvfuzz::Refused &) {
		kvfuzz::finding("save text is refused:" + text);
	}
	std::string why;
	if (!korvan::same_blobs(rule, again, &why))
		kvfuzz::finding("save text builds other blobs (" + why + "):" + text);
}

} // namespace payload_fuzz
