// IPv6 SNAT target (revision 1): source translation to one address and
// port range, held in the payload's address-range record.
#include "nat_range.hpp"

namespace {

using namespace nat;

// kv::was_seen is queried with these ids. SEEN_RANGE is a private seen bit, kept apart from them.
enum : uint32_t {
	ID_TO_SOURCE = 0,
	ID_RANDOM = 1,
	ID_RANDOM_FULLY = 2,
	ID_PERSISTENT = 3,
};

// Seen bit of our own: the range has been stored already.
constexpr uint32_t SEEN_RANGE = kv::private_seen_bit(0);

// to-source is mandatory and OPTF_MULTI, so repeats reach snat_parse, which refuses a second one
// with its own message.
const kv_option_entry snat_options[] = {
	{.name = "to-source", .type = OPT_STRING, .id = ID_TO_SOURCE, .flags = OPTF_MANDATORY | OPTF_MULTI},
	{.name = "random", .type = OPT_NONE, .id = ID_RANDOM},
	{.name = "random-fully", .type = OPT_NONE, .id = ID_RANDOM_FULLY},
	{.name = "persistent", .type = OPT_NONE, .id = ID_PERSISTENT},
	{},
};

void snat_help()
{
	std::printf("SNAT target options:\n"
		    " --to-source [<ipaddr>[-<ipaddr>]][:port[-port]]\n"
		    "\t\t\t\tAddress to map source to.\n"
		    "[--random] [--random-fully] [--persistent]\n");
}

// ID_RANDOM and ID_RANDOM_FULLY fall through the switch; snat_check turns their seen bits into
// flags.
void snat_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	range_record *payload = static_cast<range_record *>(call->payload);
	switch (call->entry->id) {
	case ID_TO_SOURCE: {
		if (call->seen & SEEN_RANGE)
			KV_PARAM_FAIL("SNAT: Multiple --to-source not supported");
		// No base_port is passed, so in "[::1]:1000-2000/5" the ports read as 1000–2000 and "/5"
		// is ignored.
		parse_range6(call->arg, call->entry_context, payload);
		// Set only after parse_range6 returns, so a refused range leaves the bit clear.
		call->seen |= SEEN_RANGE;
		break;
	}
	case ID_PERSISTENT:
		payload->flags |= RANGE_PERSISTENT;
		break;
	}
}

// Both random flags need a stored --to-source as well as their own option.
void snat_check(kv_final_check_call *call)
{
	range_record *payload = static_cast<range_record *>(call->payload);
	if (kv::was_seen(call->seen, ID_TO_SOURCE) && kv::was_seen(call->seen, ID_RANDOM))
		payload->flags |= RANGE_RANDOM;
	if (kv::was_seen(call->seen, ID_TO_SOURCE) && kv::was_seen(call->seen, ID_RANDOM_FULLY))
		payload->flags |= RANGE_RANDOM_FULLY;
}

void snat_print(const void *, const kv_blob *blob, int)
{
	const range_record &range = *kv::payload<range_record>(blob);
	std::printf(" to:");
	print_range6(range);
	// Flags are not masked: SNAT can set all three words, listed as random, random-fully,
	// persistent.
	kv::print_flag_words(range.flags, range_flag_words);
}

void snat_save(const void *, const kv_blob *blob)
{
	const range_record &range = *kv::payload<range_record>(blob);
	std::printf(" --to-source ");
	print_range6(range);
	kv::save_flag_words(range.flags, range_flag_words);
}

int snat_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	// fully_random is true, so --random --random-fully --persistent translates to "
	// random,fully-random,persistent".
	xlate_range6(xl, "snat", *kv::payload<range_record>(params->blob), true);
	return 1;
}

kv_target snat_target = KV_TARGET(.name = "SNAT", .revision = 1, .family = KV_FAMILY_IPV6, KV_PAYLOAD(range_record),
				  .help = snat_help, .print = snat_print, .save = snat_save, .parse = snat_parse,
				  .final_check = snat_check, .options = snat_options, .translate = snat_xlate);

} // namespace

KV_PLUGIN_INIT(libkv6_SNAT_init) { kv::register_records(snat_target); }
