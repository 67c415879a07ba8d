// u32 match: the test language (operators, ranges, lists, "&&"), its
// limits, every refusal with its position, and the hexadecimal listing of
// stored tests.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

// One number of a location expression with the operator code that joins it to the previous number;
// the tests read 0 for "&" and for the leading number, 2 for ">>" and 3 for "@", and the padding
// brings each entry to 8 bytes.
struct Location {
	uint32_t number;
	uint8_t op;
	uint8_t padding[3];
};
// Bounds are stored in the order written, so a range such as 5:3 keeps min 5 and max 3.
struct Range {
	uint32_t min, max;
};
// Eleven slots each for locations and ranges, with nnums and nvalues counting how many are filled;
// the parser fills at most ten of each, while a stored blob may hold any count up to 255.
struct U32Test {
	Location location[11];
	Range value[11];
	uint8_t nnums, nvalues;
	uint8_t padding[2];
};
// ntests counts filled entries of tests, and invert is 1 when the rule was given "!".
struct U32Payload {
	U32Test tests[11];
	uint8_t ntests, invert;
	uint8_t padding[2];
};
// Each U32Test is 11*8 + 11*8 + 4 = 180 bytes, so eleven make 1980, and ntests, invert and two
// padding bytes give 1984; a field change that alters the blob size fails here at compile time.
static_assert(sizeof(U32Payload) == 1984);

// The argument is wrapped in single quotes, as the other tests pass arguments that hold blanks, so
// the whole expression reaches the option as one value; invert puts "!" before the option.
korvan::Rule u32(const std::string &arg, bool invert = false)
{
	return build(std::string("-m u32 ") + (invert ? "! " : "") + "--u32 '" + arg + "'");
}

// Checks the refusal's status here, so callers only compare the message text.
std::string u32_error(const std::string &arg)
{
	kvtest::Fatal f = refusal("-m u32 --u32 '" + arg + "'");
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << arg;
	return f.what();
}

// "n=v" joined by "&&", count times.
std::string repeated(const std::string &part, const char *sep, int count)
{
	// Joins count copies of part with sep between them and none at either end, e.g. repeated("1",
	// "&", 3) is "1&1&1"; a count of 0 gives an empty string.
	std::string text;
	for (int i = 0; i < count; ++i)
		text += (i ? sep : "") + part;
	return text;
}

TEST(U32, CompilesLocationsRangesAndTests)
{
	// The first test is location 6 masked by 0xFF against the values 1:3 and 7; the second, after
	// "&&", has the six numbers checked below and the single value 0x10.
	korvan::Rule rule = u32("6&0xFF=1:3,7&&0>>22&0x3C@12>>26&0x3C=0x10");
	const U32Payload &p = kvtest::payload<U32Payload>(rule);
	ASSERT_EQ(p.ntests, 2);
	EXPECT_EQ(p.invert, 0);

	const U32Test &first = p.tests[0];
	EXPECT_EQ(first.nnums, 2);
	EXPECT_EQ(first.location[0].number, 6u);
	EXPECT_EQ(first.location[0].op, 0);
	EXPECT_EQ(first.location[1].number, 0xffu);
	EXPECT_EQ(first.location[1].op, 0); // "&"
	ASSERT_EQ(first.nvalues, 2);
	EXPECT_EQ(first.value[0].min, 1u);
	EXPECT_EQ(first.value[0].max, 3u);
	EXPECT_EQ(first.value[1].min, 7u);
	EXPECT_EQ(first.value[1].max, 7u); // a single value is min = max

	const U32Test &second = p.tests[1];
	ASSERT_EQ(second.nnums, 6);
	const uint8_t ops[] = {0, 2, 0, 3, 2, 0}; // -, >>, &, @, >>, &
	const uint32_t numbers[] = {0, 22, 0x3c, 12, 26, 0x3c};
	for (int i = 0; i < 6; ++i) {
		EXPECT_EQ(second.location[i].op, ops[i]) << i;
		EXPECT_EQ(second.location[i].number, numbers[i]) << i;
	}
	EXPECT_EQ(second.value[0].min, 0x10u);
	EXPECT_EQ(p.tests[2].nnums, 0); // unused slots stay zero

	// Save writes every number as lowercase hexadecimal with "0x" and no blanks, so 22 becomes
	// 0x16 and 12 becomes 0xc.
	EXPECT_EQ(kvtest::save(rule), " --u32 \"0x6&0xff=0x1:0x3,0x7&&0x0>>0x16&0x3c@0xc>>0x1a&0x3c=0x10\"");
	EXPECT_EQ(kvtest::translate(rule), std::nullopt);
	EXPECT_TRUE(kvtest::round_trips(rule));
}

// Blanks may stand before every number, operator, "=", ",", ":" and "&&";
// numbers are decimal, hexadecimal or octal.
TEST(U32, BlanksAndNumberForms)
{
	// "010" is read as octal and saves as 0x8, "0XfF" saves as 0xff, and every blank is dropped.
	korvan::Rule spaced = u32(" 1 << 2 >>  3 = 4 : 5 ,  6 &&  0x7 @ 010 = 0XfF ");
	EXPECT_EQ(kvtest::save(spaced), " --u32 \"0x1<<0x2>>0x3=0x4:0x5,0x6&&0x7@0x8=0xff\"");
	EXPECT_TRUE(kvtest::round_trips(spaced));

	// 4294967295 is the largest accepted number; one more is refused in RefusalsNameTheirPosition.
	korvan::Rule extremes = u32("4294967295=0:4294967295");
	EXPECT_EQ(kvtest::save(extremes), " --u32 \"0xffffffff=0x0:0xffffffff\"");
}

TEST(U32, RefusalsNameTheirPosition)
{
	// Positions count from 0 and point where the failing element begins, before its blanks: in
	// "1=2,  4294967296" char 4 is the first blank after the comma.
	const std::pair<const char *, const char *> cases[] = {
		{"", "u32: abrupt end of input after location specifier"},
		{"0x10", "u32: abrupt end of input after location specifier"},
		{"1=2&&3", "u32: abrupt end of input after location specifier"},
		{"0x10=", "u32: test ended with no value specified"},
		{"=5", "u32: at char 0: location spec missing"},
		{"1=2&& =3", "u32: at char 6: location spec missing"},
		{"1<2=3", "u32: at char 2: a second '<' was expected"},
		{"1>2=3", "u32: at char 2: a second '>' was expected"},
		{"1 2=3", "u32: at char 2: operator expected"},
		{"1=2&3=4", "u32: at char 4: a second '&' was expected"},
		{"1=&&2=3", "u32: at char 3: value spec missing"},
		{"1=2 3", "u32: at char 4: expected \",\" or \"&&\""},
		{"1=2:3:4", "u32: at char 5: expected \",\" or \"&&\""},
		{"4294967296=1", "u32: at char 0: not a number or out of range"},
		{"1=2,  4294967296", "u32: at char 4: not a number or out of range"},
		{"1=2:", "u32: at char 4: not a number or out of range"},
		{"1&=2", "u32: at char 2: not a number or out of range"},
		{"1=-1", "u32: at char 2: not a number or out of range"},
		{"1=2,", "u32: at char 4: not a number or out of range"},
	};
	for (const auto &[arg, message] : cases)
		EXPECT_EQ(u32_error(arg), message) << arg;
}

TEST(U32, LimitsOfTenEach)
{
	// Ten numbers in one location (nine operators); an eleventh is refused
	// right after it.
	const std::string ten_numbers = repeated("1", "&", 10);
	EXPECT_EQ(kvtest::payload<U32Payload>(u32(ten_numbers + "=1")).tests[0].nnums, 10);
	// The ten numbers take chars 0 to 18, "&" is char 19 and "22" chars 20 and 21, so the refusal
	// comes at char 22, just past the eleventh number.
	EXPECT_EQ(u32_error(ten_numbers + "&22=1"), "u32: at char 22: too many operators");

	const std::string ten_ranges = repeated("1:2", ",", 10);
	EXPECT_EQ(kvtest::payload<U32Payload>(u32("0=" + ten_ranges)).tests[0].nvalues, 10);
	// "0=" and ten ranges take 41 chars, ",3" takes chars 41 and 42, so char 43 is just past the
	// eleventh range.
	EXPECT_EQ(u32_error("0=" + ten_ranges + ",3"), "u32: at char 43: too many \",\"s");

	// Ten tests; an eleventh is refused at the end of the text, a twelfth
	// at the "&&" that would open it.
	const std::string ten_tests = repeated("0=1", "&&", 10);
	korvan::Rule full = u32(ten_tests);
	EXPECT_EQ(kvtest::payload<U32Payload>(full).ntests, 10);
	EXPECT_TRUE(kvtest::round_trips(full));
	const std::string eleven = ten_tests + "&&0=1";
	// Ten tests take 48 chars and "&&0=1" brings the text to 53, so 53 is its end; with a twelfth
	// test, char 54 is the second "&" of the "&&" before it.
	EXPECT_EQ(u32_error(eleven), "u32: at char 53: too many \"&&\"s");
	EXPECT_EQ(u32_error(eleven + "&&0=1"), "u32: at char 54: too many \"&&\"s");
}

TEST(U32, ReversedRangeIsKeptAsGiven)
{
	// The parser does not swap reversed bounds, and print and save write them back in the same
	// order.
	korvan::Rule rule = u32("0=5:3");
	const Range &r = kvtest::payload<U32Payload>(rule).tests[0].value[0];
	EXPECT_EQ(r.min, 5u);
	EXPECT_EQ(r.max, 3u);
	EXPECT_EQ(kvtest::print(rule), " u32 \"0x0=0x5:0x3\"");
	EXPECT_TRUE(kvtest::round_trips(rule));
}

TEST(U32, NegationInPrintAndSave)
{
	korvan::Rule rule = u32("0x0>>0x16&0x3c@0x4>>0x10=0x6:0x8", true);
	EXPECT_EQ(kvtest::payload<U32Payload>(rule).invert, 1);
	EXPECT_EQ(kvtest::print(rule), " u32 ! \"0x0>>0x16&0x3c@0x4>>0x10=0x6:0x8\"");
	EXPECT_EQ(kvtest::save(rule), " ! --u32 \"0x0>>0x16&0x3c@0x4>>0x10=0x6:0x8\"");
	EXPECT_TRUE(kvtest::round_trips(rule));
}

// Blobs as the kernel hands them back: counts past the arrays are bounded,
// unknown operator codes are left out.
TEST(U32, StoredPayloadsStayInsideTheirArrays)
{
	// Counts of 255 and 200 are cut to the 11 slots of each array: the save text shows 11 tests,
	// each with 11 numbers and 11 values, all zero, the numbers joined by "&" because code 0 is
	// "&".
	U32Payload p{};
	p.ntests = 255;
	for (U32Test &t : p.tests) {
		t.nnums = 200;
		t.nvalues = 200;
	}
	korvan::Rule rule = kvtest::stored(korvan::Kind::match, "u32", 0, kvtest::bytes_of(p));
	const std::string one = "0x0" + repeated("&0x0", "", 10) + "=" + repeated("0x0", ",", 11);
	EXPECT_EQ(kvtest::save(rule), " --u32 \"" + repeated(one, "&&", 11) + "\"");

	U32Payload odd{};
	odd.ntests = 1;
	odd.tests[0].nnums = 2;
	odd.tests[0].nvalues = 1;
	// Operator code 9 is none of the known codes, so print writes the number 7 straight after 0x0
	// as "0x00x7".
	odd.tests[0].location[1] = {7, 9, {}};
	EXPECT_EQ(kvtest::print(kvtest::stored(korvan::Kind::match, "u32", 0, kvtest::bytes_of(odd))),
		  " u32 \"0x00x7=0x0\"");
}

} // namespace
