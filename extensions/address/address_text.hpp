// address_text.hpp - address-and-mask text shared by the policy and ipvs
// matches, which keep an address and its mask as 16-byte slots.
#pragma once

#include "kv_plugin.hpp"

#include <string>

namespace {

using kv::address_and_mask;

// True when all 16 bytes of the slot are zero.
inline bool is_zero_address(const kv_inet_addr &addr)
{
	return (addr.all[0] | addr.all[1] | addr.all[2] | addr.all[3]) == 0;
}

} // namespace
