#include "test_support.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The library's own callback, for the tests of the real fatal path.
struct kv_params *kvtest_default_params = nullptr;

namespace {

__attribute__((noreturn, format(printf, 2, 3))) void throwing_exit_err(int status, const char *format, ...)
{
	char message[2048];
	va_list args;
	va_start(args, format);
	std::vsnprintf(message, sizeof message, format, args);
	va_end(args);
	// Messages are compared without the line break the real callback ends
	// them with, whether the format had it or not.
	size_t len = std::strlen(message);
	if (len > 0 && message[len - 1] == '\n')
		message[len - 1] = '\0';
	throw FatalError(status, message);
}

struct kv_params throwing_params = {"kvtest", KORVAN_ABI_VERSION, throwing_exit_err};

// Runs before any test: every fatal error in this program throws.
struct Installer {
	Installer() { install_throwing_exit_err(); }
} installer;

} // namespace

void install_throwing_exit_err()
{
	if (kv_params != &throwing_params)
		kvtest_default_params = kv_params;
	kv_params = &throwing_params;
}

korvan::Rule build(const std::string &line, uint16_t family, std::map<std::string, int> revisions)
{
	korvan::PluginLoader loader("/nonexistent-plugin-dir", family);
	std::vector<std::string> words;
	if (!korvan::split_words(line, words))
		throw std::runtime_error("unbalanced quotes in test rule");
	korvan::RuleOptions options;
	options.family = family;
	options.revisions = std::move(revisions);
	options.loader = &loader;
	return korvan::build_rule(words, options);
}

std::string fatal_message(const std::function<void()> &fn, int *status)
{
	try {
		fn();
	} catch (const FatalError &e) {
		if (status)
			*status = e.status;
		return e.what();
	}
	ADD_FAILURE() << "expected a fatal error";
	return {};
}
