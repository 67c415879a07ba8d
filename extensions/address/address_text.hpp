// address_text.hpp - address-and-mask text shared by the policy and ipvs
// matches, which keep an address and its mask as 16-byte slots.
#pragma once

#include "kv_plugin.hpp"

#include <string>

namespace {

// "addr/mask" of the family; numeric asks for numbers instead of host names.
// The host's address and mask conversions share static text (a mask that is
// no prefix is written through the address conversion), so the address is
// copied before the mask is converted.
inline std::string address_and_mask(const kv_inet_addr &addr, const kv_inet_addr &mask, uint16_t family, int numeric)
{
	std::string text = kv::address_text(addr, family, numeric);
	return text + kv::mask_text(mask, family);
}

// True when all 16 bytes of the slot are zero.
inline bool is_zero_address(const kv_inet_addr &addr)
{
	return (addr.all[0] | addr.all[1] | addr.all[2] | addr.all[3]) == 0;
}

} // namespace
