// Fuzz target: the bpf program text.  The first byte's low bit picks the
// revision (0 or 1); the rest is the --bytecode argument.
#include "fuzz_argument.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	const std::string argument(reinterpret_cast<const char *>(data + 1), size - 1);
	payload_fuzz::fuzz_argument("bpf", data[0] & 1, false, "bytecode", argument);
	return 0;
}
