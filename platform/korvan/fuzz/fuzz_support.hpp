// What the two plug-in fuzz targets share: a fatal-error path that throws
// instead of ending the process, one plug-in loader per family over the
// whole plug-in directory, and the checks every listing must pass.
#pragma once

#include "korvan/host.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace kvfuzz {

// A refusal of the rule or blob under test: the normal outcome for most
// inputs, not a finding.
struct Refused {
	int status;
};

__attribute__((noreturn, format(printf, 2, 3))) inline void throwing_exit_err(int status, const char *, ...)
{
	throw Refused{status};
}

inline struct kv_params throwing_params = {"kvfuzz", KORVAN_ABI_VERSION, throwing_exit_err};

// The four rule families a first input byte selects.
constexpr uint16_t families[] = {KV_FAMILY_IPV4, KV_FAMILY_IPV6, KV_FAMILY_BRIDGE, KV_FAMILY_ARP};

// KORVAN_PLUGIN_DIR, else the folder the build put the plug-ins in.
inline std::string plugin_dir()
{
	if (const char *dir = std::getenv("KORVAN_PLUGIN_DIR"); dir && *dir)
		return dir;
	return KV_FUZZ_PLUGIN_DIR;
}

// Every plug-in of the directory is loaded once, for every family, before
// the first input, so plug-ins added later are fuzzed without a change here.
inline korvan::PluginLoader &loader(uint16_t family)
{
	static std::map<uint16_t, std::unique_ptr<korvan::PluginLoader>> loaders = [] {
		kv_params = &throwing_params;
		korvan::set_program_name("kvfuzz");
		std::map<uint16_t, std::unique_ptr<korvan::PluginLoader>> all;
		for (uint16_t f : families) {
			all[f] = std::make_unique<korvan::PluginLoader>(plugin_dir(), f);
			all[f]->load_all();
		}
		return all;
	}();
	return *loaders.at(family);
}

// A finding: the property is broken.  Abort so that the fuzzer keeps the
// input and the corpus replay fails.
[[noreturn]] inline void finding(const std::string &what)
{
	std::fprintf(stderr, "kvfuzz finding: %s\n", what.c_str());
	std::abort();
}

inline void expect_plain_line(const std::string &form, const std::string &text)
{
	for (char c : text)
		if (korvan::is_control_byte(c))
			finding(form + " holds a control byte: " + korvan::listing_text(text));
}

// Lists a rule in every form; each must be one line of plain text.
inline void check_listings(const korvan::Rule &rule)
{
	expect_plain_line("print", korvan::rule_print_text(rule, false));
	expect_plain_line("numeric print", korvan::rule_print_text(rule, true));
	expect_plain_line("save", korvan::rule_save_text(rule));
	for (bool escape : {false, true})
		if (std::optional<std::string> xlate = korvan::rule_translate_text(rule, true, escape))
			expect_plain_line("translation", *xlate);
}

} // namespace kvfuzz
