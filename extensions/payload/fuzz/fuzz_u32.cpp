// Fuzz target: the u32 test language.  The first byte's low bit negates the
// match; the rest is the --u32 argument.
#include "fuzz_argument.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	const std::string argument(reinterpret_cast<const char *>(data + 1), size - 1);
	payload_fuzz::fuzz_argument("u32", 0, (data[0] & 1) != 0, "u32", argument);
	return 0;
}
