// connlimit match: the number of existing connections from (or to) the
// packet's address, grouped by a prefix, is above or at most a limit.
// One record per family and revision; revision 1 can group by destination.
#include "kv_plugin.hpp"

#include <arpa/inet.h>

namespace {

struct connlimit_payload {
	kv_inet_addr mask; // network byte order; IPv4 uses the first word
	uint32_t limit;
	uint32_t flags;
	uint8_t kernel_state[8]; // the kernel's; never written, not compared
};
static_assert(sizeof(connlimit_payload) == 32);
static_assert(offsetof(connlimit_payload, limit) == 16);
static_assert(offsetof(connlimit_payload, flags) == 20);

enum : uint32_t {
	LIMIT_AT_MOST = 0x1, // match when the count is at most the limit; clear: above it
	LIMIT_BY_DADDR = 0x2,
};

enum : uint32_t { ID_UPTO = 0, ID_ABOVE = 1, ID_MASK = 2, ID_SADDR = 3, ID_DADDR = 4 };

const kv_option_entry connlimit_options[] = {
	{.name = "connlimit-upto", .type = OPT_UINT32, .id = ID_UPTO, .excludes = kv::seen_bit(ID_ABOVE),
	 .flags = OPTF_INVERT | OPTF_STORE, KV_STORE_AT(connlimit_payload, limit)},
	{.name = "connlimit-above", .type = OPT_UINT32, .id = ID_ABOVE, .excludes = kv::seen_bit(ID_UPTO),
	 .flags = OPTF_INVERT | OPTF_STORE, KV_STORE_AT(connlimit_payload, limit)},
	{.name = "connlimit-mask", .type = OPT_PREFIX_LEN_MASK, .id = ID_MASK, .flags = OPTF_STORE,
	 KV_STORE_AT(connlimit_payload, mask)},
	{.name = "connlimit-saddr", .type = OPT_NONE, .id = ID_SADDR, .excludes = kv::seen_bit(ID_DADDR)},
	{.name = "connlimit-daddr", .type = OPT_NONE, .id = ID_DADDR, .excludes = kv::seen_bit(ID_SADDR)},
	{},
};

void connlimit_help()
{
	std::printf("connlimit match options:\n"
		    "  --connlimit-upto n     match if the number of existing connections is 0..n\n"
		    "  --connlimit-above n    match if the number of existing connections is >n\n"
		    "  --connlimit-mask n     group hosts using prefix length (default: max len)\n"
		    "  --connlimit-saddr      select source address for grouping\n"
		    "  --connlimit-daddr      select destination addresses for grouping\n");
}

// A full-length prefix until --connlimit-mask says otherwise, written as
// the host writes a prefix of the family's length (the bytes beyond an IPv4
// address stay zero), so that the saved "--connlimit-mask 32" reads back
// to the same payload.
template <unsigned int Words> void connlimit_init(kv_blob *blob)
{
	kv_inet_addr &mask = kv::payload<connlimit_payload>(blob)->mask;
	for (unsigned int i = 0; i < Words; ++i)
		mask.all[i] = 0xffffffffu;
}

void connlimit_parse(kv_option_call *call)
{
	const uint8_t revision = (*call->blob)->revision;
	korvan_option_parse(call);
	connlimit_payload *p = static_cast<connlimit_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_UPTO:
		if (!call->invert)
			p->flags |= LIMIT_AT_MOST;
		break;
	case ID_ABOVE:
		if (call->invert)
			p->flags |= LIMIT_AT_MOST;
		break;
	case ID_SADDR:
	case ID_DADDR:
		if (revision == 0)
			KV_PARAM_FAIL("kv_connlimit.0 does not support --connlimit-daddr");
		if (call->entry->id == ID_DADDR)
			p->flags |= LIMIT_BY_DADDR;
		else
			p->flags &= ~LIMIT_BY_DADDR;
		break;
	}
}

void connlimit_check(kv_final_check_call *call)
{
	if ((call->seen & kv::seen_bits(ID_UPTO, ID_ABOVE)) == 0)
		KV_PARAM_FAIL("You must specify \"--connlimit-above\" or \"--connlimit-upto\".");
}

constexpr unsigned int IPV4_WORDS = 1, IPV6_WORDS = 4;

// The host part of one mask word: the significant bits of its inverse.
unsigned int host_bits(uint32_t network_word)
{
	uint32_t inverted = ~ntohl(network_word);
	unsigned int bits = 0;
	while (inverted != 0) {
		++bits;
		inverted >>= 1;
	}
	return bits;
}

unsigned int prefix_length(const connlimit_payload *p, unsigned int words)
{
	unsigned int host = 0;
	for (unsigned int i = 0; i < words; ++i)
		host += host_bits(p->mask.all[i]);
	return words * 32 - host;
}

void print_limit(const kv_blob *blob, unsigned int words)
{
	const connlimit_payload *p = kv::payload<connlimit_payload>(blob);
	std::printf(" #conn %s/%u %s %u", p->flags & LIMIT_BY_DADDR ? "dst" : "src", prefix_length(p, words),
		    p->flags & LIMIT_AT_MOST ? "<=" : ">", p->limit);
}

void save_limit(const kv_blob *blob, unsigned int words)
{
	const connlimit_payload *p = kv::payload<connlimit_payload>(blob);
	std::printf(" --connlimit-%s %u", p->flags & LIMIT_AT_MOST ? "upto" : "above", p->limit);
	std::printf(" --connlimit-mask %u", prefix_length(p, words));
	if (blob->revision >= 1)
		std::printf(" --connlimit-%s", p->flags & LIMIT_BY_DADDR ? "daddr" : "saddr");
}

void connlimit_print4(const void *, const kv_blob *blob, int) { print_limit(blob, IPV4_WORDS); }
void connlimit_print6(const void *, const kv_blob *blob, int) { print_limit(blob, IPV6_WORDS); }
void connlimit_save4(const void *, const kv_blob *blob) { save_limit(blob, IPV4_WORDS); }
void connlimit_save6(const void *, const kv_blob *blob) { save_limit(blob, IPV6_WORDS); }

#define CONNLIMIT_RECORD(rev, fam, words, print_cb, save_cb)                                                     \
	KV_MATCH(.name = "connlimit", .revision = rev, .family = fam,                                            \
		 KV_PAYLOAD_UNTIL(connlimit_payload, kernel_state), .help = connlimit_help,                      \
		 .init = connlimit_init<words>, .print = print_cb, .save = save_cb, .parse = connlimit_parse,     \
		 .final_check = connlimit_check, .options = connlimit_options)

kv_match connlimit_matches[] = {
	CONNLIMIT_RECORD(0, KV_FAMILY_IPV4, IPV4_WORDS, connlimit_print4, connlimit_save4),
	CONNLIMIT_RECORD(0, KV_FAMILY_IPV6, IPV6_WORDS, connlimit_print6, connlimit_save6),
	CONNLIMIT_RECORD(1, KV_FAMILY_IPV4, IPV4_WORDS, connlimit_print4, connlimit_save4),
	CONNLIMIT_RECORD(1, KV_FAMILY_IPV6, IPV6_WORDS, connlimit_print6, connlimit_save6),
};

} // namespace

KV_PLUGIN_INIT(libkv_connlimit_init)
{
	kv::register_records(connlimit_matches);
}
