// A plug-in whose option table stores past the end of its payload: the host
// must refuse it when it registers.
#include "korvan/korvan.h"

#include <cstddef>

namespace {

struct broken_payload {
	uint32_t value;
	uint32_t padding;
};

const kv_option_entry broken_options[] = {
	{.name = "value", .type = OPT_UINT32, .id = 0, .flags = OPTF_STORE, .store_offset = 8, .store_size = 4},
	{},
};

kv_match broken_match = {
	.abi_version = KORVAN_ABI_VERSION,
	.name = "broken",
	.payload_size = sizeof(broken_payload),
	.compare_size = sizeof(broken_payload),
	.options = broken_options,
};

} // namespace

extern "C" __attribute__((visibility("default"), constructor)) void libkv_broken_init(void)
{
	korvan_register_match(&broken_match);
}
