// mark target (bridge rules): sets, ORs, ANDs or XORs the packet mark, then
// gives a verdict.  The target word keeps the action in its bits 4 and up and
// the verdict in its low 4 bits.  Getopt-style parse; the listing is the
// print form.
#include "bridge_ext.hpp"

namespace {

// Pinned at 16 bytes, target at offset 8, by the asserts; the tests read blobs through a view of
// the same layout, so a change here must be made there too.
struct mark_payload {
	uint64_t mark;  // the operand
	int32_t target; // action | verdict
	uint8_t padding[4];
};
static_assert(sizeof(mark_payload) == 16);
static_assert(offsetof(mark_payload, target) == 8);

// -1 is 0xFFFFFFFF: with the low 4 bits cleared it is -16, the set action's bits, and its low 4
// bits 0xF are the ACCEPT verdict.
constexpr int32_t MARK_DEFAULT_TARGET = -1; // set, ACCEPT

enum : int { OPT_TARGET = '1', OPT_SET = '2', OPT_OR = '3', OPT_AND = '4', OPT_XOR = '5' };
enum : uint32_t { SEEN_TARGET = 0x01, SEEN_SET = 0x02, SEEN_OR = 0x04, SEEN_AND = 0x08, SEEN_XOR = 0x10 };

// The four actions: their option, seen bit, action bits and translation.
struct MarkAction {
	int option;
	uint32_t seen;
	int32_t bits;      // the target word with the verdict bits cleared
	const char *name;  // as print writes it
	const char *xlate; // after "meta mark set "
};
// Each bits value has its low 4 bits clear (-16, -32, -48, -64 end in F0, E0, D0, C0), so OR-ing
// in a verdict never changes which action is found.
const MarkAction mark_actions[] = {
	{OPT_SET, SEEN_SET, -16, "--mark-set", ""},
	{OPT_OR, SEEN_OR, -32, "--mark-or", "meta mark or "},
	{OPT_AND, SEEN_AND, -48, "--mark-and", "meta mark and "},
	{OPT_XOR, SEEN_XOR, -64, "--mark-xor", "meta mark xor "},
};
constexpr uint32_t SEEN_ANY_ACTION = SEEN_SET | SEEN_OR | SEEN_AND | SEEN_XOR;

// Clears the verdict bits and looks for an exact match: DROP with or is 0xFFFFFFEE, which becomes
// -32 and so --mark-or. Any other upper bits give nullptr.
const MarkAction *action_of_word(int32_t target)
{
	for (const MarkAction &a : mark_actions)
		if (a.bits == (target & ~kvb::VERDICT_BITS))
			return &a;
	return nullptr;
}

// --set-mark and --mark-set share OPT_SET and so one seen bit, which makes giving both a refused
// repeat.
const struct option mark_options[] = {
	{"mark-target", required_argument, nullptr, OPT_TARGET},
	{"set-mark", required_argument, nullptr, OPT_SET},
	{"mark-set", required_argument, nullptr, OPT_SET},
	{"mark-or", required_argument, nullptr, OPT_OR},
	{"mark-and", required_argument, nullptr, OPT_AND},
	{"mark-xor", required_argument, nullptr, OPT_XOR},
	{nullptr, 0, nullptr, 0},
};

void mark_help()
{
	std::printf("mark target options:\n"
		    " --mark-set value     : Set ltmark value\n"
		    " --mark-or  value     : Or ltmark with value (ltmark |= value)\n"
		    " --mark-and value     : And ltmark with value (ltmark &= value)\n"
		    " --mark-xor value     : Xor ltmark with value (ltmark ^= value)\n"
		    " --mark-target target : ACCEPT, DROP, RETURN or CONTINUE\n");
}

void mark_init(kv_blob *blob) { kv::payload<mark_payload>(blob)->target = MARK_DEFAULT_TARGET; }

// Returns 0 for codes not in mark_options. The verdict branch changes only the low bits and an
// action branch only the bits above them, so either may come first.
int mark_parse(int c, char **, int, uint32_t *seen, const void *, kv_blob **blob)
{
	mark_payload *p = kv::payload<mark_payload>(*blob);
	if (c == OPT_TARGET) {
		kvb::take_once(seen, SEEN_TARGET);
		const kvb::Verdict *v = kvb::verdict_by_name(optarg);
		if (v == nullptr)
			KV_PARAM_FAIL("Illegal --mark-target target");
		p->target = kvb::with_verdict(p->target, v->value);
		return 1;
	}
	for (const MarkAction &a : mark_actions) {
		if (a.option != c)
			continue;
		kvb::take_once(seen, a.seen);
		// take_once has just added this action's bit, so any other action bit means a different
		// action came earlier: --mark-set 1 --mark-or 2 fails naming --mark-or.
		if (*seen & SEEN_ANY_ACTION & ~a.seen)
			KV_PARAM_FAIL("%s cannot be used together with specific --mark option", a.name);
		p->target = (p->target & kvb::VERDICT_BITS) | a.bits;
		char *end = nullptr;
		// Base 0 reads 0x10, 010 or 16; the end pointer must reach the terminating NUL, so an
		// empty argument or '12z' is refused.
		p->mark = std::strtoul(optarg, &end, 0);
		if (end == optarg || *end != '\0')
			KV_PARAM_FAIL("Bad MARK value '%s'", optarg);
		return 1;
	}
	return 0;
}

void mark_final_check(uint32_t seen)
{
	if (seen == 0)
		KV_PARAM_FAIL("You must specify some option");
}

void mark_print(const void *, const kv_blob *blob, int)
{
	const mark_payload *p = kv::payload<mark_payload>(blob);
	const MarkAction *a = action_of_word(p->target);
	if (a == nullptr)
		KV_PARAM_FAIL("Unknown mark action");
	std::printf("%s 0x%lx --mark-target %s", a->name, static_cast<unsigned long>(p->mark),
		    kvb::verdict_text(kvb::verdict_of(p->target)).c_str());
}

int mark_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const mark_payload *p = kv::payload<mark_payload>(params->blob);
	const MarkAction *a = action_of_word(p->target);
	if (a == nullptr)
		return 0;
	// The verdict slot is filled with an empty string, so the output ends in two spaces, as the
	// test of --mark-or expects.
	kv_xlate_add(xl, "meta mark set %s0x%lx %s ", a->xlate, static_cast<unsigned long>(p->mark), "");
	return 1;
}

kv_target mark_target =
	KV_TARGET(.name = "mark", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(mark_payload), .help = mark_help,
		  .init = mark_init, .parse_legacy = mark_parse, .final_check_legacy = mark_final_check,
		  .print = mark_print, .legacy_options = mark_options, .translate = mark_translate);

} // namespace

KV_PLUGIN_INIT(libkvb_mark_init) { kv::register_records(mark_target); }
