// rateest match: compares the rate of a kernel rate estimator (made by the
// RATEEST target) with fixed byte and packet rates ("absolute"), or the
// rates of two estimators with each other ("relative"), optionally on the
// difference between rate and given value ("delta").
//
// Getopt-style options, because the rate options take an optional value:
// "--rateest-bps 10mbit" compares with 10mbit, "--rateest-bps" directly
// followed by another option compares bytes with 0 (or with the second
// estimator).  The final check is an option-table one on the seen word.
#include "kv_plugin.hpp"
#include "rate_estimator.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct rateest_payload {
	char name1[ESTIMATOR_NAME_SIZE];
	char name2[ESTIMATOR_NAME_SIZE];
	uint16_t flags;
	uint16_t mode;
	uint32_t bps1; // bytes per second
	uint32_t pps1;
	uint32_t bps2; // the second estimator's, or the fixed comparison
	uint32_t pps2;
	uint8_t padding[4];
	uint8_t kernel_state[16]; // the kernel's; never written here
};
static_assert(sizeof(rateest_payload) == 72);
static_assert(offsetof(rateest_payload, flags) == 32);
static_assert(offsetof(rateest_payload, bps1) == 36);
static_assert(offsetof(rateest_payload, pps2) == 48);
static_assert(offsetof(rateest_payload, kernel_state) == 56);

enum : uint16_t {
	FLAG_INVERT = 0x01,
	FLAG_ABSOLUTE = 0x02, // one estimator against given values
	FLAG_RELATIVE = 0x04, // two estimators
	FLAG_DELTA = 0x08,
	FLAG_BPS = 0x10,
	FLAG_PPS = 0x20,
};

enum : uint16_t { MODE_NONE = 0, MODE_EQ = 1, MODE_LT = 2, MODE_GT = 3 };

// Value codes of the getopt-style options; each sets seen bit 1 << code.
enum : int {
	OPT_NAME1 = 0,
	OPT_NAME2 = 1,
	OPT_BPS1 = 2,
	OPT_PPS1 = 3,
	OPT_BPS2 = 4,
	OPT_PPS2 = 5,
	OPT_DELTA = 6,
	OPT_LT = 7,
	OPT_GT = 8,
	OPT_EQ = 9,
};

const struct option rateest_options[] = {
	{"rateest1", required_argument, nullptr, OPT_NAME1}, {"rateest", required_argument, nullptr, OPT_NAME1},
	{"rateest2", required_argument, nullptr, OPT_NAME2}, {"rateest-bps1", no_argument, nullptr, OPT_BPS1},
	{"rateest-pps1", no_argument, nullptr, OPT_PPS1},    {"rateest-bps2", no_argument, nullptr, OPT_BPS2},
	{"rateest-pps2", no_argument, nullptr, OPT_PPS2},    {"rateest-bps", no_argument, nullptr, OPT_BPS2},
	{"rateest-pps", no_argument, nullptr, OPT_PPS2},     {"rateest-delta", no_argument, nullptr, OPT_DELTA},
	{"rateest-lt", no_argument, nullptr, OPT_LT},        {"rateest-gt", no_argument, nullptr, OPT_GT},
	{"rateest-eq", no_argument, nullptr, OPT_EQ},        {nullptr, 0, nullptr, 0},
};

// Refusal texts of each value code: a repeat, and "!" (null: "!" allowed).
struct option_refusals {
	const char *twice;
	const char *inverted;
};

// Indexed by value code.
const option_refusals refusals[] = {
	{"rateest: can't specify --rateest1 twice", "rateest: rateest can't be inverted"},
	{"rateest: can't specify --rateest2 twice", "rateest: rateest can't be inverted"},
	{"rateest: can't specify --rateest-bps1 twice", "rateest: rateest-bps can't be inverted"},
	{"rateest: can't specify --rateest-pps1 twice", "rateest: rateest-pps can't be inverted"},
	{"rateest: can't specify --rateest-bps2 twice", "rateest: rateest-bps can't be inverted"},
	{"rateest: can't specify --rateest-pps2 twice", "rateest: rateest-pps can't be inverted"},
	{"rateest: can't specify --rateest-delta twice", "rateest: rateest-delta can't be inverted"},
	{"rateest: can't specify lt/gt/eq twice", nullptr},
	{"rateest: can't specify lt/gt/eq twice", nullptr},
	{"rateest: can't specify lt/gt/eq twice", nullptr},
};
static_assert(sizeof refusals / sizeof refusals[0] == OPT_EQ + 1);

// Rate units, as factors of one bit per second.
const ScaleUnit rate_units[] = {
	{"bit", 1.0},           {"Kibit", 1024.0},          {"kbit", 1000.0},
	{"Mibit", 1048576.0},   {"mbit", 1000000.0},        {"Gibit", 1073741824.0},
	{"gbit", 1000000000.0}, {"Tibit", 1099511627776.0}, {"tbit", 1000000000000.0},
	{"Bps", 8.0},           {"KiBps", 8192.0},          {"KBps", 8000.0},
	{"MiBps", 8388608.0},   {"MBps", 8000000.0},        {"GiBps", 8589934592.0},
	{"GBps", 8000000000.0}, {"TiBps", 8796093022208.0}, {"TBps", 8000000000000.0},
};

// ---- Parse ------------------------------------------------------------------------

void rateest_help()
{
	std::puts("rateest match options:\n"
		  " --rateest1 name\t\tRate estimator name\n"
		  " --rateest2 name\t\tRate estimator name\n"
		  " --rateest-delta\t\tCompare difference(s) to given rate(s)\n"
		  " --rateest-bps1 [bps]\t\tCompare bps\n"
		  " --rateest-pps1 [pps]\t\tCompare pps\n"
		  " --rateest-bps2 [bps]\t\tCompare bps\n"
		  " --rateest-pps2 [pps]\t\tCompare pps\n"
		  " [!] --rateest-lt\t\tMatch if rate is less than given rate/estimator\n"
		  " [!] --rateest-gt\t\tMatch if rate is greater than given rate/estimator\n"
		  " [!] --rateest-eq\t\tMatch if rate is equal to given rate/estimator");
}

// A rate in bits (or bytes with a B unit) per second, as bytes per second.
bool parse_rate(const char *text, uint32_t *bytes)
{
	double bits;
	return parse_scaled(text, rate_units, 1.0, &bits) && whole_u32(bits * 0.125, bytes);
}

// The value word that may follow a rate option: taken (and skipped) unless
// the next word is another option or a "!".
const char *optional_value(char **argv)
{
	const char *word = argv[optind];
	if (word == nullptr || word[0] == '-' || word[0] == '!')
		return nullptr;
	++optind;
	return word;
}

void store_name(char (&field)[ESTIMATOR_NAME_SIZE], const char *name)
{
	// Longer names keep their first 15 characters.
	std::snprintf(field, sizeof field, "%s", name);
}

void store_byte_rate(char **argv, uint32_t *rate)
{
	if (const char *word = optional_value(argv))
		if (!parse_rate(word, rate))
			KV_PARAM_FAIL("rateest: could not parse rate `%s'", word);
}

void store_packet_rate(char **argv, uint32_t *rate)
{
	if (const char *word = optional_value(argv))
		if (!korvan_strtoui(word, nullptr, rate, 0, UINT32_MAX))
			KV_PARAM_FAIL("rateest: could not parse pps `%s'", word);
}

uint16_t relation_of(int c) { return c == OPT_LT ? MODE_LT : c == OPT_GT ? MODE_GT : MODE_EQ; }

// A rule that compares bytes and packets saves its relation once for each,
// so the relation in force, "!" and all, may be given again.
bool repeats_relation(const rateest_payload *p, int c, int invert)
{
	return (c == OPT_LT || c == OPT_GT || c == OPT_EQ) && p->mode == relation_of(c) &&
	       ((p->flags & FLAG_INVERT) != 0) == (invert != 0);
}

int rateest_parse(int c, char **argv, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	if (c < OPT_NAME1 || c > OPT_EQ)
		return 1; // not one of ours; the host passes only our own codes
	const option_refusals &r = refusals[c];
	if (invert && r.inverted)
		KV_PARAM_FAIL("%s", r.inverted);
	rateest_payload *p = kv::payload<rateest_payload>(*blob);
	const uint32_t bit = kv::seen_bit(static_cast<uint32_t>(c));
	if ((*seen & bit) && !repeats_relation(p, c, invert))
		KV_PARAM_FAIL("%s", r.twice);
	*seen |= bit;

	switch (c) {
	case OPT_NAME1:
	case OPT_NAME2:
		// An empty name would be saved as nothing, and the next option
		// would be read back as the estimator's name.
		if (optarg[0] == '\0')
			KV_PARAM_FAIL("rateest: --%s needs an estimator name",
				      c == OPT_NAME1 ? "rateest1" : "rateest2");
		if (c == OPT_NAME1) {
			store_name(p->name1, optarg);
		} else {
			store_name(p->name2, optarg);
			p->flags |= FLAG_RELATIVE;
		}
		break;
	case OPT_BPS1:
	case OPT_BPS2:
		p->flags |= FLAG_BPS;
		store_byte_rate(argv, c == OPT_BPS1 ? &p->bps1 : &p->bps2);
		break;
	case OPT_PPS1:
	case OPT_PPS2:
		p->flags |= FLAG_PPS;
		store_packet_rate(argv, c == OPT_PPS1 ? &p->pps1 : &p->pps2);
		break;
	case OPT_DELTA:
		p->flags |= FLAG_DELTA;
		break;
	case OPT_LT:
	case OPT_GT:
	case OPT_EQ:
		// A later relation replaces an earlier, different one.
		p->mode = relation_of(c);
		if (invert)
			p->flags |= FLAG_INVERT;
		break;
	}
	return 1;
}

// A rule must name its estimator, what to compare and how: without them it
// could be stored but never listed or saved.
void rateest_check(kv_final_check_call *call)
{
	rateest_payload *p = static_cast<rateest_payload *>(call->payload);
	if (call->seen == 0)
		KV_PARAM_FAIL("rateest match: you need to specify some flags");
	if (!kv::was_seen(call->seen, OPT_NAME1))
		KV_PARAM_FAIL("rateest match: you need to specify an estimator with --rateest1 or --rateest");
	if (!(p->flags & (FLAG_BPS | FLAG_PPS)))
		KV_PARAM_FAIL("rateest match: you need to specify --rateest-bps or --rateest-pps");
	if (p->mode == MODE_NONE)
		KV_PARAM_FAIL("rateest match: you need to specify --rateest-lt, --rateest-gt or --rateest-eq");
	// A rate the listing never shows is one the kernel never compares: it
	// is refused rather than stored unseen, where its saved rule would not
	// read back to the same payload.
	if (!(p->flags & FLAG_DELTA)) {
		if (p->bps1 != 0 || p->pps1 != 0)
			KV_PARAM_FAIL("rateest match: a rate after --rateest-bps1 or --rateest-pps1 needs --rateest-delta");
		if ((p->flags & FLAG_RELATIVE) && (p->bps2 != 0 || p->pps2 != 0))
			KV_PARAM_FAIL("rateest match: a rate after --rateest-bps2 or --rateest-pps2 needs --rateest-delta "
				      "when two estimators are compared");
	}
	if (!(p->flags & FLAG_RELATIVE))
		p->flags |= FLAG_ABSOLUTE;
}

// ---- Print and save ------------------------------------------------------------------

// " 10Mbit"-style text of a byte rate, in bits.  exact: only a unit in which
// the text reads back to the same byte rate (save); otherwise the nearest
// whole number of the largest fitting unit (print).
std::string rate_text(uint32_t bytes, bool numeric, bool exact)
{
	char text[48];
	const double bits = bytes * 8.0;
	const uint64_t whole_bits = static_cast<uint64_t>(bytes) * 8;
	if (numeric)
		std::snprintf(text, sizeof text, " %u", bytes);
	else if (bits >= 1000000000.0 && (!exact || whole_bits % 1000000 == 0))
		std::snprintf(text, sizeof text, " %.0fMbit", bits / 1000000.0);
	else if (bits >= 1000000.0 && (!exact || whole_bits % 1000 == 0))
		std::snprintf(text, sizeof text, " %.0fKbit", bits / 1000.0);
	else
		std::snprintf(text, sizeof text, " %.0fbit", bits);
	return text;
}

// " !" and the relation word with the option prefix; a stored relation no
// parse writes cannot be listed.
void print_relation(const rateest_payload *p, const char *prefix)
{
	static const char *const words[] = {nullptr, "eq", "lt", "gt"}; // by mode
	if (p->mode >= sizeof words / sizeof words[0] || words[p->mode] == nullptr)
		kv_params->exit_err(KV_OTHER_PROBLEM, "rateest match: unknown relation %u", p->mode);
	if (p->flags & FLAG_INVERT)
		std::printf(" !");
	std::printf(" %s%s", prefix, words[p->mode]);
}

void rateest_print(const void *, const kv_blob *blob, int numeric)
{
	const rateest_payload *p = kv::payload<rateest_payload>(blob);
	const bool delta = p->flags & FLAG_DELTA, absolute = p->flags & FLAG_ABSOLUTE;

	std::printf(" rateest match %s", kv::bounded_text(p->name1).c_str());
	if (delta)
		std::printf(" delta");
	if (p->flags & FLAG_BPS) {
		std::printf(" bps");
		if (delta)
			std::printf("%s", rate_text(p->bps1, numeric, false).c_str());
		if (absolute) {
			std::printf("%s", rate_text(p->bps2, numeric, false).c_str());
			print_relation(p, "");
		}
	}
	if (p->flags & FLAG_PPS) {
		std::printf(" pps");
		if (delta)
			std::printf(" %u", p->pps1);
		if (absolute) {
			print_relation(p, "");
			std::printf(" %u", p->pps2);
		}
	}
	if (p->flags & FLAG_RELATIVE) {
		print_relation(p, "");
		std::printf(" %s", kv::bounded_text(p->name2).c_str());
		if (p->flags & FLAG_BPS) {
			std::printf(" bps");
			if (delta)
				std::printf("%s", rate_text(p->bps2, numeric, false).c_str());
		}
		if (p->flags & FLAG_PPS) {
			std::printf(" pps");
			if (delta)
				std::printf(" %u", p->pps2);
		}
	}
}

// The options of bytes ("bps") or packets ("pps"): with delta the first
// value and the second one by its numbered option, else the one option;
// the relation goes between them.
void save_type(const rateest_payload *p, const char *word, const std::string &first, const std::string &second)
{
	const bool delta = p->flags & FLAG_DELTA;
	std::string option = std::string(" --rateest-") + word;
	if (delta) {
		std::printf("%s1%s", option.c_str(), first.c_str());
		option += "2";
	}
	print_relation(p, "--rateest-");
	std::printf("%s", option.c_str());
	if (p->flags & (FLAG_ABSOLUTE | FLAG_DELTA))
		std::printf("%s", second.c_str());
}

void save_types(const rateest_payload *p)
{
	if (p->flags & FLAG_BPS)
		save_type(p, "bps", rate_text(p->bps1, false, true), rate_text(p->bps2, false, true));
	if (p->flags & FLAG_PPS)
		save_type(p, "pps", " " + std::to_string(p->pps1), " " + std::to_string(p->pps2));
}

// An estimator name after its option, quoted unless it is a plain word, so
// that a stored name with a blank or quote still reads back.
template <size_t N> void save_name(const char *option, const char (&name)[N])
{
	std::printf(" %s", option);
	kv::save_word(kv::bounded_text(name));
}

void rateest_save(const void *, const kv_blob *blob)
{
	const rateest_payload *p = kv::payload<rateest_payload>(blob);
	if (p->flags & FLAG_DELTA)
		std::printf(" --rateest-delta");
	if (p->flags & FLAG_RELATIVE) {
		save_name("--rateest1", p->name1);
		save_types(p);
		save_name("--rateest2", p->name2);
	} else {
		save_name("--rateest", p->name1);
		save_types(p);
	}
}

kv_match rateest_match = KV_MATCH(.name = "rateest", .revision = 0, .family = KV_FAMILY_UNSPEC,
				  KV_PAYLOAD_UNTIL(rateest_payload, kernel_state), .help = rateest_help,
				  .parse_legacy = rateest_parse, .print = rateest_print, .save = rateest_save,
				  .legacy_options = rateest_options, .final_check = rateest_check);

} // namespace

KV_PLUGIN_INIT(libkv_rateest_init) { kv::register_records(rateest_match); }
