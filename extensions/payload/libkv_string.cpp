/*
 * libkv_string - the string match: the kernel searches each packet for a
 * byte pattern, between two offsets, with a named text-search algorithm.
 *
 * The pattern is given as plain text (--string) or as text mixed with
 * hexadecimal blocks between vertical bars (--hex-string "a|42 43|b").
 * Revision 1 adds --icase; both revisions share one table and one set of
 * callbacks, which tell them apart by the blob header's revision byte.
 */
#include "kv_plugin.hpp"

#include <algorithm>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t STRING_MAX_PATTERN = 128;
constexpr uint16_t STRING_DEFAULT_TO = 65535;

/* Kernel payload of string revisions 0 and 1. */
struct string_payload {
	uint16_t from_offset;
	uint16_t to_offset;
	char algo[16];
	uint8_t pattern[STRING_MAX_PATTERN]; /* not NUL-terminated */
	uint8_t pattern_len;
	uint8_t flags; /* revision 0: invert (0/1); revision 1: STRING_FLAG_* */
	uint8_t padding[2];
	uint8_t kernel_state[8]; /* the kernel's; never written here */
};
static_assert(sizeof(string_payload) == 160, "string payload is 160 bytes");
static_assert(offsetof(string_payload, pattern) == 20, "pattern at 20");
static_assert(offsetof(string_payload, pattern_len) == 148, "pattern_len at 148");

/* Revision 1 flags. */
enum : uint8_t {
	STRING_FLAG_INVERT = 0x1,
	STRING_FLAG_IGNORECASE = 0x2,
};

enum string_option_id { O_FROM, O_TO, O_ALGO, O_ICASE, O_STRING, O_HEX_STRING };

const kv_option_entry string_options[] = {
	{.name = "from",
	 .type = OPT_UINT16,
	 .id = O_FROM,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(string_payload, from_offset)},
	{.name = "to", .type = OPT_UINT16, .id = O_TO, .flags = OPTF_STORE, KV_STORE_AT(string_payload, to_offset)},
	{.name = "algo",
	 .type = OPT_STRING,
	 .id = O_ALGO,
	 .flags = OPTF_MANDATORY | OPTF_STORE,
	 KV_STORE_AT(string_payload, algo)},
	{.name = "string",
	 .type = OPT_STRING,
	 .id = O_STRING,
	 .excludes = kv::seen_bit(O_HEX_STRING),
	 .flags = OPTF_INVERT},
	{.name = "hex-string",
	 .type = OPT_STRING,
	 .id = O_HEX_STRING,
	 .excludes = kv::seen_bit(O_STRING),
	 .flags = OPTF_INVERT},
	{.name = "icase", .type = OPT_NONE, .id = O_ICASE},
	{},
};

void string_help(void)
{
	std::puts("string match options:\n"
		  "--from                       Offset to start searching from\n"
		  "--to                         Offset to stop searching\n"
		  "--algo                       Algorithm\n"
		  "--icase                      Ignore case (default: 0)\n"
		  "[!] --string string          Match a string in a packet\n"
		  "[!] --hex-string string      Match a hex string in a packet");
}

void string_init(kv_blob *blob) { kv::payload<string_payload>(blob)->to_offset = STRING_DEFAULT_TO; }

bool string_inverted(const kv_blob *blob)
{
	const string_payload *p = kv::payload<string_payload>(blob);
	return blob->revision == 0 ? p->flags != 0 : (p->flags & STRING_FLAG_INVERT) != 0;
}

bool string_ignores_case(const kv_blob *blob)
{
	return blob->revision >= 1 && (kv::payload<string_payload>(blob)->flags & STRING_FLAG_IGNORECASE);
}

/* ---- Patterns ---------------------------------------------------------- */

void parse_text_pattern(const char *s, string_payload *p)
{
	const size_t len = std::strlen(s);
	if (len > STRING_MAX_PATTERN)
		KV_PARAM_FAIL("STRING too long \"%s\"", s);
	std::memset(p->pattern, 0, sizeof p->pattern);
	std::memcpy(p->pattern, s, len);
	p->pattern_len = static_cast<uint8_t>(len);
}

unsigned int hex_digit_value(char c)
{
	return std::isdigit(static_cast<unsigned char>(c))
		       ? static_cast<unsigned int>(c - '0')
		       : static_cast<unsigned int>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

/*
 * Text with hexadecimal blocks: "|" switches between text and hex; in hex,
 * bytes are digit pairs, each optionally followed by one blank, and blanks
 * may follow the opening bar; a backslash in text takes the next character
 * as it is.  The character after a bar is never itself a bar or an escape.
 */
void parse_hex_pattern(const char *s, string_payload *p)
{
	const size_t n = std::strlen(s);
	if (n == 0)
		KV_PARAM_FAIL("STRING must contain at least one char");

	size_t i = 0, k = 0;
	bool hex = false;
	/*
	 * The length is checked when a byte is added, not when more input is
	 * left: a full 128-byte pattern may still be followed by the bar that
	 * closes its hex block (the form save writes such a pattern in).
	 */
	auto emit = [&](uint8_t byte) {
		if (k == STRING_MAX_PATTERN)
			KV_PARAM_FAIL("STRING too long \"%s\"", s);
		p->pattern[k++] = byte;
	};

	while (i < n) {
		if (s[i] == '\\') {
			if (hex)
				KV_PARAM_FAIL("Cannot include literals in hex data");
			if (i + 1 >= n)
				KV_PARAM_FAIL("Bad literal placement at end of string");
			emit(static_cast<uint8_t>(s[i + 1]));
			i += 2;
			continue;
		}
		if (s[i] == '|') {
			hex = !hex;
			if (hex)
				while (i + 1 < n && s[i + 1] == ' ')
					++i;
			if (i + 1 >= n)
				break;
			++i;
		}

		if (!hex) {
			emit(static_cast<uint8_t>(s[i]));
			++i;
			continue;
		}
		if (i + 1 >= n)
			KV_PARAM_FAIL("Odd number of hex digits");
		if (i + 2 >= n)
			KV_PARAM_FAIL("Invalid hex block");
		for (size_t d = i; d < i + 2; ++d)
			if (!std::isxdigit(static_cast<unsigned char>(s[d])))
				KV_PARAM_FAIL("Invalid hex char '%c'", s[d]);
		emit(static_cast<uint8_t>(hex_digit_value(s[i]) << 4 | hex_digit_value(s[i + 1])));
		i += s[i + 2] == ' ' ? 3 : 2;
	}
	p->pattern_len = static_cast<uint8_t>(k);
}

/* Hex form when a byte is not printable or the last one is a backslash. */
bool pattern_needs_hex(const string_payload *p)
{
	const size_t len = p->pattern_len < STRING_MAX_PATTERN ? p->pattern_len : STRING_MAX_PATTERN;
	for (size_t i = 0; i < len; ++i)
		if (!std::isprint(p->pattern[i]))
			return true;
	return len > 0 && p->pattern[len - 1] == '\\';
}

void write_pattern(const string_payload *p, bool hex)
{
	const size_t len = p->pattern_len < STRING_MAX_PATTERN ? p->pattern_len : STRING_MAX_PATTERN;
	if (hex) {
		std::printf(" \"|");
		for (size_t i = 0; i < len; ++i)
			std::printf("%02x", p->pattern[i]);
		std::printf("|\"");
		return;
	}
	std::printf(" \"");
	for (size_t i = 0; i < len; ++i) {
		if (p->pattern[i] == '"' || p->pattern[i] == '\\')
			std::putchar('\\');
		std::putchar(p->pattern[i]);
	}
	std::putchar('"');
}

/* ---- Callbacks ----------------------------------------------------------- */

void string_parse(kv_option_call *call)
{
	const uint8_t revision = (*call->blob)->revision;
	korvan_option_parse(call);
	auto *p = static_cast<string_payload *>(call->payload);

	switch (call->entry->id) {
	case O_STRING:
		parse_text_pattern(call->arg, p);
		break;
	case O_HEX_STRING:
		parse_hex_pattern(call->arg, p);
		break;
	case O_ICASE:
		if (revision == 0)
			kv_params->exit_err(KV_VERSION_PROBLEM, "Kernel doesn't support --icase");
		p->flags |= STRING_FLAG_IGNORECASE;
		return;
	default:
		return;
	}
	if (call->invert) {
		if (revision == 0)
			p->flags = 1;
		else
			p->flags |= STRING_FLAG_INVERT;
	}
}

void string_final_check(kv_final_check_call *call)
{
	if (!(call->seen & (kv::seen_bits(O_STRING, O_HEX_STRING))))
		KV_PARAM_FAIL("STRING match: You must specify `--string' or `--hex-string'");
}

void string_print(const void *, const kv_blob *blob, int)
{
	const string_payload *p = kv::payload<string_payload>(blob);

	std::printf(" STRING match %s", kv::print_bang(string_inverted(blob)));
	write_pattern(p, pattern_needs_hex(p));
	std::printf(" ALGO name %.*s", static_cast<int>(sizeof p->algo), p->algo);
	if (p->from_offset != 0)
		std::printf(" FROM %u", p->from_offset);
	if (p->to_offset != 0)
		std::printf(" TO %u", p->to_offset);
	if (string_ignores_case(blob))
		std::printf(" ICASE");
}

void string_save(const void *, const kv_blob *blob)
{
	const string_payload *p = kv::payload<string_payload>(blob);
	const bool hex = pattern_needs_hex(p);

	std::printf("%s --%s", kv::save_bang(string_inverted(blob)), hex ? "hex-string" : "string");
	write_pattern(p, hex);
	// A name as the kernel knows them is one plain word; anything else (a
	// stored blob's) is quoted, so that the line still reads back.
	std::printf(" --algo");
	kv::save_word(kv::bounded_text(p->algo));
	if (p->from_offset != 0)
		std::printf(" --from %u", p->from_offset);
	/*
	 * Written even for 0: left out, it would read back as the default 65535
	 * and turn a rule that searches nothing into one that searches all.
	 */
	std::printf(" --to %u", p->to_offset);
	if (string_ignores_case(blob))
		std::printf(" --icase");
}

constexpr kv_match string_record(uint8_t revision)
{
	return KV_MATCH(.name = "string", .revision = revision, .family = KV_FAMILY_UNSPEC,
			KV_PAYLOAD_UNTIL(string_payload, kernel_state), .help = string_help, .init = string_init,
			.print = string_print, .save = string_save, .parse = string_parse,
			.final_check = string_final_check, .options = string_options);
}

kv_match string_records[] = {string_record(0), string_record(1)};

} // namespace

KV_PLUGIN_INIT(libkv_string_init) { kv::register_records(string_records); }
