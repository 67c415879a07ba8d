// IPv4 SNAT target (revision 0): source translation to one or more address
// and port ranges.  The payload is a count and a list of ranges; each
// --to-source reallocates the rule blob to hold one more range.
#include "nat_range.hpp"

#include <cstdlib>

namespace {

using namespace nat;

enum : uint32_t {
	ID_TO_SOURCE = 0,
	ID_RANDOM = 1,
	ID_RANDOM_FULLY = 2,
	ID_PERSISTENT = 3,
};

// Seen bit of our own: a range has been stored already.
constexpr uint32_t SEEN_RANGE = kv::private_seen_bit(0);

// Linux 2.6.10; later kernels take one range per rule only.
constexpr int LAST_MULTI_RANGE_KERNEL = 0x2060a;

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

// The ranges a blob really holds: never more than its size has room for.
uint32_t stored_ranges(const kv_blob *blob)
{
	uint32_t count = blob_range_count(blob);
	size_t room = blob->blob_size < KV_BLOB_HEADER_SIZE + IPV4_RANGES_OFFSET
			      ? 0
			      : (blob->blob_size - KV_BLOB_HEADER_SIZE - IPV4_RANGES_OFFSET) / sizeof(ipv4_range);
	return count < room ? count : static_cast<uint32_t>(room);
}

// "[addr[-addr]][:port[-port]]" into one range.
ipv4_range parse_range(const char *arg, const void *entry)
{
	ipv4_range range{};
	ArgumentCopy copy(arg);
	char *text = copy.text();
	char *colon = std::strchr(text, ':');
	bool address_given = colon != text; // ":port" alone names no address
	if (colon) {
		require_port_protocol(entry, KV_FAMILY_IPV4);
		parse_port_part(colon + 1, &range.flags, &range.min_port, &range.max_port);
		*colon = '\0';
	}
	if (address_given) { // an empty text is a bad address, not an empty range
		range.flags |= RANGE_MAP_ADDRESSES;
		char *dash = std::strchr(text, '-');
		if (dash)
			*dash = '\0';
		const in_addr *addr = korvan_numeric_to_ipaddr(text);
		if (addr == nullptr)
			bad_address(text);
		range.min_addr = range.max_addr = addr->s_addr;
		if (dash) {
			addr = korvan_numeric_to_ipaddr(dash + 1);
			if (addr == nullptr)
				bad_address(dash + 1);
			range.max_addr = addr->s_addr;
		}
	}
	return range;
}

// Grows the blob by one range, writes it and hands the new blob back.
void append_range(kv_option_call *call, const ipv4_range &range)
{
	kv_blob *blob = *call->blob;
	uint32_t count = *kv::payload<uint32_t>(blob);
	size_t old_size = blob->blob_size;
	size_t new_size = KV_BLOB_HEADER_SIZE + ipv4_payload_size(count + 1);
	if (new_size > UINT16_MAX)
		KV_PARAM_FAIL("SNAT: too many --to-source ranges");

	auto *grown = static_cast<kv_blob *>(std::realloc(blob, new_size));
	if (grown == nullptr)
		kv_params->exit_err(KV_OTHER_PROBLEM, "Out of memory\n");
	if (new_size > old_size)
		std::memset(reinterpret_cast<unsigned char *>(grown) + old_size, 0, new_size - old_size);
	grown->blob_size = static_cast<uint16_t>(new_size);

	void *payload = kv::payload<uint32_t>(grown);
	ipv4_ranges(payload)[count] = range;
	*ipv4_range_count(payload) = count + 1;
	*call->blob = grown;
	call->payload = payload;
}

void snat_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	switch (call->entry->id) {
	case ID_TO_SOURCE:
		if (call->seen & SEEN_RANGE) {
			if (kernel_version == 0)
				get_kernel_version();
			if (kernel_version > LAST_MULTI_RANGE_KERNEL)
				KV_PARAM_FAIL("SNAT: Multiple --to-source not supported");
		}
		append_range(call, parse_range(call->arg, call->entry_context));
		call->seen |= SEEN_RANGE;
		break;
	case ID_PERSISTENT:
		// Set in the final check, so that it holds whatever the order of
		// --persistent and the first --to-source.
		break;
	}
}

// The three flag options apply to the first range.
void snat_check(kv_final_check_call *call)
{
	if (!kv::was_seen(call->seen, ID_TO_SOURCE) || *ipv4_range_count(call->payload) == 0)
		return;
	ipv4_range &first = ipv4_ranges(call->payload)[0];
	if (kv::was_seen(call->seen, ID_RANDOM))
		first.flags |= RANGE_RANDOM;
	if (kv::was_seen(call->seen, ID_RANDOM_FULLY))
		first.flags |= RANGE_RANDOM_FULLY;
	if (kv::was_seen(call->seen, ID_PERSISTENT))
		first.flags |= RANGE_PERSISTENT;
}

void print_range(const ipv4_range &r)
{
	if (r.flags & RANGE_MAP_ADDRESSES) {
		in_addr a{r.min_addr};
		std::printf("%s", korvan_ipaddr_to_numeric(&a));
		if (r.max_addr != r.min_addr) {
			a.s_addr = r.max_addr;
			std::printf("-%s", korvan_ipaddr_to_numeric(&a));
		}
	}
	if (r.flags & RANGE_MAP_PORTS)
		std::printf(":%s", port_range(r).c_str());
}

void snat_print(const void *, const kv_blob *blob, int)
{
	const ipv4_range *ranges = blob_ranges(blob);
	uint32_t count = stored_ranges(blob);
	std::printf(" to:");
	for (uint32_t i = 0; i < count; ++i) {
		if (i > 0)
			std::printf(" "); // keep successive ranges apart
		print_range(ranges[i]);
		kv::print_flag_words(ranges[i].flags, range_flag_words);
	}
}

void snat_save(const void *, const kv_blob *blob)
{
	const ipv4_range *ranges = blob_ranges(blob);
	uint32_t count = stored_ranges(blob);
	for (uint32_t i = 0; i < count; ++i) {
		std::printf(" --to-source ");
		print_range(ranges[i]);
		kv::save_flag_words(ranges[i].flags, range_flag_words);
	}
}

// The successor language takes one range per snat statement; a rule of
// several ranges has no translation.
int snat_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	if (stored_ranges(params->blob) != 1)
		return 0;
	const ipv4_range &r = blob_ranges(params->blob)[0];
	kv_xlate_add(xl, "snat to ");
	if (r.flags & RANGE_MAP_ADDRESSES) {
		in_addr a{r.min_addr};
		kv_xlate_add(xl, "%s", korvan_ipaddr_to_numeric(&a));
		if (r.max_addr != r.min_addr) {
			a.s_addr = r.max_addr;
			kv_xlate_add(xl, "-%s", korvan_ipaddr_to_numeric(&a));
		}
	}
	if (r.flags & RANGE_MAP_PORTS)
		kv_xlate_add(xl, ":%s", port_range(r).c_str());
	xlate_range_flags(xl, r.flags);
	return 1;
}

kv_target snat_target =
	KV_TARGET(.name = "SNAT", .family = KV_FAMILY_IPV4, .payload_size = ipv4_payload_size(1),
		  .compare_size = ipv4_payload_size(1), .help = snat_help, .print = snat_print, .save = snat_save,
		  .parse = snat_parse, .final_check = snat_check, .options = snat_options, .translate = snat_xlate);

} // namespace

KV_PLUGIN_INIT(libkv4_SNAT_init) { kv::register_records(snat_target); }
