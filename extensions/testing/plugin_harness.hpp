// plugin_harness.hpp - in-process tests of the built rule-extension plug-ins.
//
// Loads the real plug-in files from the build's plug-in folder through the
// host library, builds rules from one line of words, and lists them the way
// kvrule does.  Every fatal error becomes a kvtest::Fatal exception carrying
// the exit code and message, so one test program can check many refusals.
#pragma once

#include "korvan/host.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtest {

// What kv_params->exit_err would have ended the tool with.
struct Fatal : std::runtime_error {
	Fatal(int status, const std::string &message)
	    : std::runtime_error(message)
	    , status(status)
	{}
	int status;
};

__attribute__((noreturn, format(printf, 2, 3))) inline void throwing_exit_err(int status, const char *format, ...)
{
	char message[2048];
	va_list args;
	va_start(args, format);
	std::vsnprintf(message, sizeof message, format, args);
	va_end(args);
	throw Fatal(status, message);
}

inline struct kv_params throwing_params = {"kvtest", KORVAN_ABI_VERSION, throwing_exit_err};

// Installed before any test runs.
inline const bool throwing_params_installed = (kv_params = &throwing_params, true);

// One loader per family, kept for the whole program (records stay registered).
inline korvan::PluginLoader &loader(uint16_t family)
{
	static std::map<uint16_t, std::unique_ptr<korvan::PluginLoader>> loaders;
	auto &l = loaders[family];
	if (!l)
		l = std::make_unique<korvan::PluginLoader>(KV_TEST_PLUGIN_DIR, family);
	return *l;
}

using Revisions = std::map<std::string, int>;

inline korvan::Rule build(const std::string &line, uint16_t family = KV_FAMILY_IPV4, Revisions revisions = {})
{
	std::vector<std::string> words;
	if (!korvan::split_words(line, words))
		throw std::runtime_error("unbalanced quotes in test rule: " + line);
	korvan::set_rule_family(family);
	korvan::RuleOptions options;
	options.family = family;
	options.revisions = std::move(revisions);
	options.loader = &loader(family);
	return korvan::build_rule(words, options);
}

// The refusal of a rule; a rule that builds is a test failure.
inline Fatal refusal(const std::string &line, uint16_t family = KV_FAMILY_IPV4, Revisions revisions = {})
{
	try {
		build(line, family, std::move(revisions));
	} catch (const Fatal &e) {
		return e;
	}
	ADD_FAILURE() << "rule was accepted: " << line;
	return Fatal(0, "");
}

// The single extension of a rule: its first match, else its target.
inline const korvan::BuiltExtension &only(const korvan::Rule &rule)
{
	if (!rule.matches.empty())
		return rule.matches.front();
	if (!rule.target)
		throw std::runtime_error("rule has no extension");
	return *rule.target;
}

template <typename Payload> const Payload &payload(const korvan::Rule &rule)
{
	return *reinterpret_cast<const Payload *>(reinterpret_cast<const unsigned char *>(only(rule).blob.get()) +
						  KV_BLOB_HEADER_SIZE);
}

inline std::string print(const korvan::Rule &rule, bool numeric = false)
{
	return korvan::rule_print_text(rule, numeric);
}

// The extension's own save fragment (without "-m NAME").
inline std::string save(const korvan::Rule &rule)
{
	const korvan::BuiltExtension &ext = only(rule);
	return korvan::save_fragment(korvan::listing_record(ext, rule.family), rule.entry.data(), ext.blob.get());
}

// The extension's translation, or nullopt when it cannot be translated.
inline std::optional<std::string> translate(const korvan::Rule &rule, bool escape_quotes = false)
{
	const korvan::BuiltExtension &ext = only(rule);
	std::string out;
	if (!korvan::translate_fragment(korvan::listing_record(ext, rule.family), rule.entry.data(), ext.blob.get(),
					false, escape_quotes, out))
		return std::nullopt;
	return out;
}

// Builds the rule again from its save text, keeping each blob's revision;
// true when every blob compares equal.
inline bool round_trips(const korvan::Rule &rule, std::string *why = nullptr)
{
	Revisions revisions;
	for (const korvan::BuiltExtension &m : rule.matches)
		revisions[korvan::listing_record(m, rule.family).name] = m.blob->revision;
	if (rule.target)
		revisions[korvan::listing_record(*rule.target, rule.family).name] = rule.target->blob->revision;
	korvan::Rule again = build(korvan::rule_save_text(rule), rule.family, revisions);
	return korvan::same_blobs(rule, again, why);
}

// A rule holding one blob as the kernel hands it back: header, then payload.
inline korvan::Rule stored(korvan::Kind kind, const char *name, uint8_t revision,
			   const std::vector<unsigned char> &payload, uint16_t family = KV_FAMILY_IPV4)
{
	loader(family).require(kind, name);
	std::vector<unsigned char> bytes(KV_BLOB_HEADER_SIZE + payload.size());
	kv_blob header{};
	header.blob_size = static_cast<uint16_t>(bytes.size());
	std::snprintf(header.name, sizeof header.name, "%s", name);
	header.revision = revision;
	std::memcpy(bytes.data(), &header, sizeof header);
	if (!payload.empty())
		std::memcpy(bytes.data() + KV_BLOB_HEADER_SIZE, payload.data(), payload.size());

	korvan::Rule rule;
	rule.family = family;
	korvan::BlobPtr blob = korvan::copy_blob(bytes.data(), bytes.size());
	const korvan::Record *record = korvan::find_listing_record(kind, blob.get(), family);
	if (record == nullptr)
		throw std::runtime_error(std::string("no record for stored ") + name);
	korvan::BuiltExtension ext{record, std::move(blob)};
	if (kind == korvan::Kind::match)
		rule.matches.push_back(std::move(ext));
	else
		rule.target = std::move(ext);
	return rule;
}

// Payload bytes of a plain struct, for stored().
template <typename Payload> std::vector<unsigned char> bytes_of(const Payload &p)
{
	const auto *b = reinterpret_cast<const unsigned char *>(&p);
	return {b, b + sizeof p};
}

} // namespace kvtest
