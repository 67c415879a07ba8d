/*
 * libkv_statistic - the statistic match: match a random sample of packets
 * with a fixed probability, or every n-th packet from a starting counter.
 */
#include "kv_plugin.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

/* Kernel payload of statistic revision 0. */
struct statistic_payload {
	// Selects random or nth handling in every function below; parse writes only
	// STATISTIC_MODE_RANDOM or STATISTIC_MODE_NTH here and refuses any other word.
	uint16_t mode;  /* STATISTIC_MODE_* */
	uint16_t flags; /* STATISTIC_INVERT */
	union {
		uint32_t probability; /* random: probability * 2^31, rounded */
		uint32_t every;       /* nth: n - 1 */
	};
	uint32_t packet;         /* nth: initial counter value */
	// Derived from every and packet, so it lies past STATISTIC_COMPARE_SIZE and takes no part when
	// two rules are compared.
	uint32_t count;          /* every - packet, set by the final check */
	uint8_t kernel_state[8]; /* the kernel's; never written here */
};
static_assert(sizeof(statistic_payload) == 24, "statistic payload is 24 bytes");
static_assert(offsetof(statistic_payload, every) == 4, "every and probability at offset 4");
// Comparison covers mode, flags, the shared probability/every word and packet: 2 + 2 + 4 + 4 = 12
// bytes, stopping where count begins.
constexpr size_t STATISTIC_COMPARE_SIZE = offsetof(statistic_payload, count);

enum : uint16_t {
	STATISTIC_MODE_RANDOM = 0,
	STATISTIC_MODE_NTH = 1,
};
// One flag bit, set by any '!' the parse call carries and read back by print, save and translate.
constexpr uint16_t STATISTIC_INVERT = 0x1;

/* Probabilities are fractions of 2^31. */
constexpr double PROBABILITY_SCALE = 2147483648.0;
// Turns a stored probability back into a fraction: 536870912 x 2^-31 = 0.25.
constexpr double PROBABILITY_UNIT = 4.656612873077393e-10; /* 2^-31 */

enum statistic_option_id { O_MODE, O_PROBABILITY, O_EVERY, O_PACKET };

// The table holds the rules that parse and the final check leave alone: probability at most 1,
// every at least 1, every and packet each requiring the other, and neither allowed beside
// probability. The option parser stores every and packet straight into the payload.
const kv_option_entry statistic_options[] = {
	{.name = "mode", .type = OPT_STRING, .id = O_MODE, .flags = OPTF_MANDATORY},
	{.name = "probability",
	 .type = OPT_DOUBLE,
	 .id = O_PROBABILITY,
	 .excludes = kv::seen_bits(O_EVERY, O_PACKET),
	 .flags = OPTF_INVERT,
	 .max = 1},
	{.name = "every",
	 .type = OPT_UINT32,
	 .id = O_EVERY,
	 .excludes = kv::seen_bit(O_PROBABILITY),
	 .requires_ = kv::seen_bit(O_PACKET),
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(statistic_payload, every),
	 .min = 1},
	{.name = "packet",
	 .type = OPT_UINT32,
	 .id = O_PACKET,
	 .excludes = kv::seen_bit(O_PROBABILITY),
	 .requires_ = kv::seen_bit(O_EVERY),
	 .flags = OPTF_STORE,
	 KV_STORE_AT(statistic_payload, packet)},
	{},
};

void statistic_help(void)
{
	std::puts("statistic match options:\n"
		  " --mode mode                    Match mode (random, nth)\n"
		  " random mode:\n"
		  "[!] --probability p\t\t Probability\n"
		  " nth mode:\n"
		  "[!] --every n\t\t\t Match every nth packet\n"
		  " --packet p\t\t\t Initial counter value (0 <= p <= n-1, default 0)");
}

void statistic_parse(kv_option_call *call)
{
	auto *p = static_cast<statistic_payload *>(call->payload);

	// Whichever option the '!' came with, it lands in the one invert bit, so the payload cannot
	// tell an inverted --every from an inverted --probability.
	if (call->invert)
		p->flags |= STATISTIC_INVERT;
	// The common parser runs before the switch, so for every and packet the number is already
	// stored when the case below adjusts it.
	korvan_option_parse(call);

	switch (call->entry->id) {
	case O_MODE:
		if (std::strcmp(call->arg, "random") == 0)
			p->mode = STATISTIC_MODE_RANDOM;
		else if (std::strcmp(call->arg, "nth") == 0)
			p->mode = STATISTIC_MODE_NTH;
		else
			KV_PARAM_FAIL("Bad mode \"%s\"", call->arg);
		break;
	case O_PROBABILITY:
		// 0.25 x 2^31 rounds to 536870912; the table caps p at 1, and 1 x 2^31 = 2147483648 still
		// fits the 32-bit field.
		p->probability = static_cast<uint32_t>(std::lround(call->value.dbl * PROBABILITY_SCALE));
		break;
	case O_EVERY:
		/* The host stored n (at least 1); the kernel counts from 0 to n - 1. */
		--p->every;
		break;
	}
}

void statistic_final_check(kv_final_check_call *call)
{
	auto *p = static_cast<statistic_payload *>(call->payload);

	// Random mode needs --probability; nth mode needs the every/packet pair, which the table
	// already forces to come together.
	if (p->mode == STATISTIC_MODE_RANDOM && !kv::was_seen(call->seen, O_PROBABILITY))
		KV_PARAM_FAIL("--probability must be specified when using random mode");
	if (p->mode == STATISTIC_MODE_NTH && !(call->seen & (kv::seen_bits(O_EVERY, O_PACKET))))
		KV_PARAM_FAIL("--every and --packet must be specified when using nth mode");
	/* In random mode packet is 0, so this cannot fail there. */
	if (p->packet > p->every)
		KV_PARAM_FAIL("the --packet p must be 0 <= p <= n-1");
	// every holds n - 1 and packet is at most that, so the difference cannot wrap: every 4 packet
	// 1 stores 3 - 1 = 2. In random mode packet is 0, so count copies the stored probability.
	p->count = p->every - p->packet;
}

/* The options of print (prefix "") and save (prefix "--"). */
void statistic_write(const statistic_payload *p, const char *prefix)
{
	// The bang text follows the mode word, giving " statistic mode nth ! every 4 packet 1" for an
	// inverted rule.
	const char *bang = kv::save_bang(p->flags & STATISTIC_INVERT);

	switch (p->mode) {
	case STATISTIC_MODE_RANDOM:
		// Eleven decimals resolve steps of 1e-11, finer than one 2^-31 step of about 4.66e-10, so
		// the printed value reads back to the same stored integer.
		std::printf(" %smode random%s %sprobability %.11f", prefix, bang, prefix,
			    p->probability * PROBABILITY_UNIT);
		break;
	case STATISTIC_MODE_NTH:
		// every holds n - 1, so n is rebuilt by adding 1.
		std::printf(" %smode nth%s %severy %u", prefix, bang, prefix, p->every + 1);
		// Print leaves out a zero packet; save always writes it, since --every is refused without
		// --packet.
		if (p->packet != 0 || prefix[0] != '\0')
			std::printf(" %spacket %u", prefix, p->packet);
		break;
	}
}

void statistic_print(const void *, const kv_blob *blob, int)
{
	std::printf(" statistic");
	statistic_write(kv::payload<statistic_payload>(blob), "");
}

void statistic_save(const void *, const kv_blob *blob) { statistic_write(kv::payload<statistic_payload>(blob), "--"); }

int statistic_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const statistic_payload *p = kv::payload<statistic_payload>(params->blob);

	switch (p->mode) {
	case STATISTIC_MODE_RANDOM:
		// Returning 0 reports that the rule has no translation, which the tests see as no text at
		// all.
		return 0; /* no random sampling in the successor language */
	case STATISTIC_MODE_NTH:
		// every + 1 is the modulus and packet the value compared; an inverted every 4 packet 1
		// gives "numgen inc mod 4 != 1".
		kv_xlate_add(xl, "numgen inc mod %u %s%u", p->every + 1, kv::xlate_neq(p->flags & STATISTIC_INVERT),
			     p->packet);
		return 1;
	default:
		return 1;
	}
}

// The payload is 24 bytes, but rules compare on the first STATISTIC_COMPARE_SIZE bytes only,
// leaving count and the kernel's bytes out.
kv_match statistic_record =
	KV_MATCH(.name = "statistic", .family = KV_FAMILY_UNSPEC, .payload_size = sizeof(statistic_payload),
		 .compare_size = STATISTIC_COMPARE_SIZE, .help = statistic_help, .print = statistic_print,
		 .save = statistic_save, .parse = statistic_parse, .final_check = statistic_final_check,
		 .options = statistic_options, .translate = statistic_translate);

} // namespace

// Hands the single statistic record to the registry when the plugin starts.
KV_PLUGIN_INIT(libkv_statistic_init) { kv::register_records(statistic_record); }
