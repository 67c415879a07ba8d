// kv_params and the fatal-error path, the bad-value report, memory,
// the kernel version and the translation buffer.
#include "internal.hpp"
#include "korvan/host.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

namespace {

// Prefixes each message; set_program_name also points default_params at this string.
std::string program_name = "kvrule";
// set_error_line: the file and the line of the rule being built (0: none).
std::string error_file;
// 0 means no file:line is added to messages.
unsigned long error_line = 0;
uint16_t current_family = KV_FAMILY_IPV4;

// Writes the program name, then file:line when a rule line is set, then the message, and adds a
// newline only when the format does not end in one.
void vreport(const char *format, va_list args)
{
	korvan::detail::flush_stdout();
	std::fprintf(stderr, "%s: ", program_name.c_str());
	if (error_line != 0)
		std::fprintf(stderr, "%s:%lu: ", error_file.c_str(), error_line);
	std::vfprintf(stderr, format, args);
	size_t len = std::strlen(format);
	if (len == 0 || format[len - 1] != '\n')
		std::fputc('\n', stderr);
}

__attribute__((noreturn, format(printf, 2, 3))) void default_exit_err(int status, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vreport(format, args);
	va_end(args);
	std::exit(status);
}

struct kv_params default_params = {
	"kvrule",
	KORVAN_ABI_VERSION,
	default_exit_err,
};

} // namespace

extern "C" {

struct kv_params *kv_params = &default_params;
int kernel_version = 0;

void get_kernel_version(void)
{
	struct utsname uts;
	unsigned int major = 0, minor = 0, patch = 0;
	if (uname(&uts) != 0 || std::sscanf(uts.release, "%u.%u.%u", &major, &minor, &patch) < 2)
		korvan::detail::fail(KV_OTHER_PROBLEM, "Unable to parse the kernel version");
	// Packs the version as major*65536 + minor*256 + patch, so 5.15.3 gives 331523; a release such
	// as "6.1-rc" still parses, with patch 0, since two fields suffice.
	kernel_version = static_cast<int>(major * 65536 + minor * 256 + patch);
}

void *korvan_calloc(size_t count, size_t size)
{
	void *p = std::calloc(count, size);
	// An allocation failure is reported through kv_params->exit_err rather than handed back to the
	// caller.
	if (p == nullptr)
		kv_params->exit_err(KV_OTHER_PROBLEM, "Out of memory\n");
	return p;
}

void korvan_param_act(unsigned int status, const char *extension, const char *option, const char *text)
{
	// Only KV_PARAM_BAD_VALUE has its own message; any other status is reported as unknown.
	if (status == KV_PARAM_BAD_VALUE)
		kv_params->exit_err(KV_PARAMETER_PROBLEM, "%s: Bad value for \"%s\" option: \"%s\"", extension, option,
				    text);
	kv_params->exit_err(KV_OTHER_PROBLEM, "%s: unknown parameter report %u for \"%s\"", extension, status, option);
}

void kv_xlate_add(struct kv_xlate_buffer *xl, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	char small[256];
	va_list again;
	va_copy(again, args);
	// Formats into a 256-byte stack buffer first; longer output is formatted again from the copied
	// argument list straight into the string, grown by one byte for vsnprintf's terminator and
	// then trimmed. An encoding error appends nothing.
	int n = std::vsnprintf(small, sizeof small, format, args);
	if (n < 0) {
		va_end(again);
		va_end(args);
		return;
	}
	if (static_cast<size_t>(n) < sizeof small) {
		xl->text.append(small, static_cast<size_t>(n));
	} else {
		size_t old = xl->text.size();
		xl->text.resize(old + static_cast<size_t>(n) + 1);
		std::vsnprintf(xl->text.data() + old, static_cast<size_t>(n) + 1, format, again);
		xl->text.resize(old + static_cast<size_t>(n));
	}
	va_end(again);
	va_end(args);
}

uint16_t korvan_rule_family(void) { return korvan::detail::rule_family(); }

} // extern "C"

namespace korvan {

void set_program_name(const char *name)
{
	program_name = name;
	// default_params holds a pointer into program_name, so it follows each rename.
	default_params.program_name = program_name.c_str();
}

void set_error_line(const std::string &file, unsigned long line)
{
	if (file != error_file)
		error_file = file;
	error_line = line;
}

void clear_error_line() { error_line = 0; }

void set_rule_family(uint16_t family) { current_family = family; }

namespace detail {

uint16_t rule_family() { return current_family; }

void fail(int status, const char *format, ...)
{
	// Goes through kv_params so that a tool or test that installs its own
	// callback sees the host's errors as well.
	char message[1024];
	va_list args;
	va_start(args, format);
	std::vsnprintf(message, sizeof message, format, args);
	va_end(args);
	size_t len = std::strlen(message);
	// One trailing newline is dropped because exit_err adds its own through "%s\n"; messages past
	// 1023 characters are cut.
	if (len > 0 && message[len - 1] == '\n')
		message[len - 1] = '\0';
	kv_params->exit_err(status, "%s\n", message);
}

bool whole_hex(const char *text, unsigned long max, unsigned long *value)
{
	// Takes an optional 0x or 0X, then 1 to 16 hex digits, and stops at the first digit that takes
	// the value past max: "0x1ff" with max 0xff fails at its third digit, leaving *value
	// untouched.
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
		text += 2;
	if (*text == '\0' || std::strlen(text) > 16)
		return false;
	unsigned long v = 0;
	for (const char *p = text; *p; ++p) {
		int d;
		if (*p >= '0' && *p <= '9')
			d = *p - '0';
		else if (*p >= 'a' && *p <= 'f')
			d = *p - 'a' + 10;
		else if (*p >= 'A' && *p <= 'F')
			d = *p - 'A' + 10;
		else
			return false;
		v = v * 16 + static_cast<unsigned long>(d);
		if (v > max)
			return false;
	}
	*value = v;
	return true;
}

} // namespace detail
} // namespace korvan
