// rate_estimator.hpp - what the rateest match and the RATEEST target share:
// the kernel's estimator-name field and the reading of a number with a unit
// word ("10mbit", "250ms").
#pragma once

#include "kv_plugin.hpp"

#include <cstdlib>
#include <strings.h>

namespace {

// Both payloads name an estimator in a field of this size; a name has at
// most 15 characters.
constexpr size_t ESTIMATOR_NAME_SIZE = 16;

// A unit word and what one of it counts in the caller's base unit.
struct ScaleUnit {
	const char *name; // compared without regard to case
	double factor;
};

// "number[unit]", the number as strtod reads it: number x factor of the unit
// the rest of the text names, or x no_unit_factor when nothing follows the
// number.  False when no number is read or the rest names no unit.
template <size_t N>
bool parse_scaled(const char *text, const ScaleUnit (&units)[N], double no_unit_factor, double *value)
{
	char *end;
	const double number = std::strtod(text, &end);
	if (end == text)
		return false;
	if (*end == '\0') {
		*value = number * no_unit_factor;
		return true;
	}
	for (const ScaleUnit &u : units) {
		if (strcasecmp(end, u.name) == 0) {
			*value = number * u.factor;
			return true;
		}
	}
	return false;
}

// The integer part of value, when it fits an unsigned 32-bit field.  A
// negative, overlong or not-a-number value is refused rather than cut to
// some other number.
inline bool whole_u32(double value, uint32_t *out)
{
	if (!(value >= 0.0 && value < 4294967296.0))
		return false;
	*out = static_cast<uint32_t>(value);
	return true;
}

} // namespace
