/*
 * libkv_u32 - the u32 match: up to ten tests over 32-bit words of the
 * packet, joined by "&&".  Each test names a location (numbers joined by
 * the operators "&", "<<", ">>" and "@", which the kernel evaluates to one
 * word) and the values or value ranges the word may take:
 *
 *     6&0xFF=1:3,7 && 0>>22&0x3C@12>>26&0x3C=0x10
 *
 * The extension compiles that text into the fixed arrays of the kernel
 * payload and writes it back with every number in hexadecimal.
 */
#include "kv_plugin.hpp"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <iterator>

namespace {

/* At most ten tests, ten numbers per location, ten ranges per test. */
constexpr unsigned int U32_LIMIT = 10;
/* The kernel's arrays have one slot more than the limit. */
constexpr unsigned int U32_SLOTS = U32_LIMIT + 1;

/* ---- Kernel payload ------------------------------------------------------- */

enum u32_operator : uint8_t { OP_AND = 0, OP_LEFT_SHIFT = 1, OP_RIGHT_SHIFT = 2, OP_AT = 3 };

/* One number of a location and the operator written before it. */
struct u32_location_element {
	uint32_t number;
	uint8_t op; /* element 0's is unused and stays 0 */
	uint8_t padding[3];
};

struct u32_value_range {
	uint32_t min;
	uint32_t max; /* equal to min for a single value; order not enforced */
};

struct u32_test {
	u32_location_element location[U32_SLOTS];
	u32_value_range value[U32_SLOTS];
	uint8_t nnums;
	uint8_t nvalues;
	uint8_t padding[2];
};

struct u32_payload {
	u32_test tests[U32_SLOTS];
	uint8_t ntests;
	uint8_t invert;
	uint8_t padding[2];
};
static_assert(sizeof(u32_location_element) == 8, "location element is 8 bytes");
static_assert(sizeof(u32_test) == 180, "test record is 180 bytes");
static_assert(offsetof(u32_test, value) == 88, "values at 88");
static_assert(offsetof(u32_test, nnums) == 176, "nnums at 176");
static_assert(offsetof(u32_payload, ntests) == 1980, "ntests at 1980");
static_assert(sizeof(u32_payload) == 1984, "u32 payload is 1984 bytes");

/* Spellings of the operator codes, indexed by code. */
constexpr const char *operator_spelling[] = {"&", "<<", ">>", "@"};
static_assert(std::size(operator_spelling) == OP_AT + 1);

enum : uint32_t { ID_U32 = 0 };

const kv_option_entry u32_options[] = {
	{.name = "u32", .type = OPT_STRING, .id = ID_U32, .flags = OPTF_INVERT | OPTF_MANDATORY},
	{},
};

void u32_help(void)
{
	std::puts("u32 match options:\n"
		  "[!] --u32 tests\n"
		  "\t\ttests := location \"=\" value | tests \"&&\" location \"=\" value\n"
		  "\t\tvalue := range | value \",\" range\n"
		  "\t\trange := number | number \":\" number\n"
		  "\t\tlocation := number | location operator number\n"
		  "\t\toperator := \"&\" | \"<<\" | \">>\" | \"@\"");
}

/* ---- Compiling the test text ------------------------------------------------ */

/*
 * The argument and the place being read.  Positions in messages are
 * zero-based offsets into the argument.
 */
struct u32_cursor {
	const char *text;
	size_t pos;

	char at() const { return text[pos]; }
	unsigned int where() const { return static_cast<unsigned int>(pos); }
	void skip_space()
	{
		while (std::isspace(static_cast<unsigned char>(text[pos])))
			++pos;
	}
};

/*
 * An unsigned 32-bit number in C notation (decimal, 0x.. or 0..) at the
 * cursor.  Blanks before it belong to the number: a number after an
 * operator, "," or ":" is read at once, so they are skipped here (the host's
 * reader takes plain numbers only).
 */
uint32_t read_number(u32_cursor &c)
{
	const size_t start = c.pos;
	c.skip_space();
	char *end = nullptr;
	uint32_t value;
	if (!korvan_strtoui(c.text + c.pos, &end, &value, 0, UINT32_MAX) || end == c.text + c.pos)
		KV_PARAM_FAIL("u32: at char %d: not a number or out of range", static_cast<int>(start));
	c.pos = static_cast<size_t>(end - c.text);
	return value;
}

/*
 * The operator at the cursor: one character, or the same character twice
 * for the shifts.
 */
uint8_t read_operator(u32_cursor &c)
{
	for (uint8_t code = 0; code < std::size(operator_spelling); ++code) {
		const char *spelling = operator_spelling[code];
		if (c.at() != spelling[0])
			continue;
		++c.pos;
		if (spelling[1] != '\0') {
			if (c.at() != spelling[1])
				KV_PARAM_FAIL("u32: at char %u: a second '%c' was expected", c.where(), spelling[1]);
			++c.pos;
		}
		return code;
	}
	KV_PARAM_FAIL("u32: at char %u: operator expected", c.where());
}

void finish_test(u32_test &test, unsigned int nnums, unsigned int nvalues)
{
	test.nnums = static_cast<uint8_t>(nnums);
	test.nvalues = static_cast<uint8_t>(nvalues);
}

/*
 * Compiles the tests into the payload.  Every array has a spare slot past
 * the limit, so an element is stored before its count is checked.
 */
void compile_tests(const char *text, u32_payload *p)
{
	u32_cursor c{text, 0};
	unsigned int t = 0, n = 0, v = 0;
	bool in_value = false;

	for (;;) {
		c.skip_space();
		u32_test &test = p->tests[t];

		if (c.at() == '\0') {
			if (!in_value)
				KV_PARAM_FAIL("u32: abrupt end of input after location specifier");
			if (v == 0)
				KV_PARAM_FAIL("u32: test ended with no value specified");
			finish_test(test, n, v);
			if (t + 1 > U32_LIMIT)
				KV_PARAM_FAIL("u32: at char %u: too many \"&&\"s", c.where());
			p->ntests = static_cast<uint8_t>(t + 1);
			return;
		}

		if (!in_value) {
			if (c.at() == '=') {
				if (n == 0)
					KV_PARAM_FAIL("u32: at char %u: location spec missing", c.where());
				++c.pos;
				in_value = true;
				continue;
			}
			if (n > 0)
				test.location[n].op = read_operator(c);
			test.location[n].number = read_number(c);
			if (++n > U32_LIMIT)
				KV_PARAM_FAIL("u32: at char %u: too many operators", c.where());
			continue;
		}

		if (c.at() == '&') {
			++c.pos;
			if (c.at() != '&')
				KV_PARAM_FAIL("u32: at char %u: a second '&' was expected", c.where());
			if (v == 0)
				KV_PARAM_FAIL("u32: at char %u: value spec missing", c.where());
			finish_test(test, n, v);
			if (++t > U32_LIMIT)
				KV_PARAM_FAIL("u32: at char %u: too many \"&&\"s", c.where());
			++c.pos;
			n = v = 0;
			in_value = false;
			continue;
		}
		if (v > 0) {
			if (c.at() != ',')
				KV_PARAM_FAIL("u32: at char %u: expected \",\" or \"&&\"", c.where());
			++c.pos;
		}
		u32_value_range &range = test.value[v];
		range.min = read_number(c);
		c.skip_space();
		if (c.at() == ':') {
			++c.pos;
			range.max = read_number(c);
		} else {
			range.max = range.min;
		}
		if (++v > U32_LIMIT)
			KV_PARAM_FAIL("u32: at char %u: too many \",\"s", c.where());
	}
}

/* ---- Callbacks ------------------------------------------------------------- */

void u32_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<u32_payload *>(call->payload);
	p->invert = call->invert ? 1 : 0;
	compile_tests(call->arg, p);
}

/*
 * The tests in double quotes, as print and save write them.  Counts are
 * bounded by the arrays, whatever a stored payload holds.
 */
void write_tests(const u32_payload *p)
{
	auto bounded = [](unsigned int count) { return count < U32_SLOTS ? count : U32_SLOTS; };

	std::printf(" \"");
	for (unsigned int t = 0; t < bounded(p->ntests); ++t) {
		const u32_test &test = p->tests[t];
		if (t > 0)
			std::printf("&&");
		std::printf("0x%x", test.location[0].number);
		for (unsigned int i = 1; i < bounded(test.nnums); ++i) {
			const u32_location_element &e = test.location[i];
			if (e.op < std::size(operator_spelling))
				std::printf("%s", operator_spelling[e.op]);
			std::printf("0x%x", e.number);
		}
		std::printf("=");
		for (unsigned int i = 0; i < bounded(test.nvalues); ++i) {
			const u32_value_range &r = test.value[i];
			if (i > 0)
				std::printf(",");
			if (r.min == r.max)
				std::printf("0x%x", r.min);
			else
				std::printf("0x%x:0x%x", r.min, r.max);
		}
	}
	std::printf("\"");
}

void u32_print(const void *, const kv_blob *blob, int)
{
	const u32_payload *p = kv::payload<u32_payload>(blob);
	std::printf(" u32%s", kv::save_bang(p->invert));
	write_tests(p);
}

void u32_save(const void *, const kv_blob *blob)
{
	const u32_payload *p = kv::payload<u32_payload>(blob);
	std::printf("%s --u32", kv::save_bang(p->invert));
	write_tests(p);
}

kv_match u32_match = KV_MATCH(.name = "u32", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(u32_payload), .help = u32_help,
			      .print = u32_print, .save = u32_save, .parse = u32_parse, .options = u32_options);

} // namespace

KV_PLUGIN_INIT(libkv_u32_init) { kv::register_records(u32_match); }
