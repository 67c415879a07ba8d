// bridge_nat.hpp - what the bridge snat and dnat targets share: their payload
// (the new MAC address and a verdict word) and the MAC reader.
#pragma once

#include "bridge_ext.hpp"

#include <netinet/ether.h>

namespace kvb {

struct nat_payload {
	unsigned char mac[6];
	uint8_t padding1[2];
	int32_t target; // the verdict (snat: and the ARP rewrite bit)
	uint8_t padding2[4];
};
static_assert(sizeof(nat_payload) == 16);
static_assert(offsetof(nat_payload, target) == 8);

inline void nat_init(kv_blob *blob) { kv::payload<nat_payload>(blob)->target = -1; }

// ether_aton's reading of text into mac; error names the option.
inline void parse_nat_mac(const char *text, unsigned char *mac, const char *error)
{
	const ether_addr *addr = ether_aton(text);
	if (addr == nullptr)
		KV_PARAM_FAIL("%s", error);
	std::memcpy(mac, addr->ether_addr_octet, 6);
}

// ether_ntoa's text of a stored MAC.
inline const char *nat_mac_text(const unsigned char *mac)
{
	ether_addr addr;
	std::memcpy(addr.ether_addr_octet, mac, 6);
	return ether_ntoa(&addr);
}

// The translation's word for a verdict; empty for one outside the table.
inline const char *verdict_xlate(int value)
{
	const Verdict *v = verdict_by_value(value);
	return v ? v->xlate : "";
}

inline void nat_final_check(uint32_t seen)
{
	if (seen == 0)
		KV_PARAM_FAIL("You must specify proper arguments");
}

} // namespace kvb
