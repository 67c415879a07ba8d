// name_map.hpp - the id-to-name maps of the devgroup and realm matches:
// loaded once when the plug-in is loaded, kept for the life of the process,
// and used for value/mask arguments and output.
#pragma once

#include "kv_plugin.hpp"

#include <cerrno>
#include <cstring>

namespace {

// The map of the name file at path, or null without one.  A missing file is
// normal (no names are defined); any other failure is worth a warning, and
// the match then works with numbers only.
inline const korvan_lmap *load_name_map(const char *path)
{
	errno = 0;
	const korvan_lmap *map = korvan_lmap_init(path);
	if (map == nullptr && errno != ENOENT)
		std::fprintf(stderr, "Warning: %s: %s\n", path, std::strerror(errno));
	return map;
}

// Translation of a value/mask test: "and 0xMASK ==|!= 0xVALUE" for a partial
// mask, else the value's name from the map, or 0xVALUE without one, after
// "!= " when negated.
inline void xlate_value_mask(kv_xlate_buffer *xl, uint32_t value, uint32_t mask, bool inverted, const korvan_lmap *map)
{
	if (mask != 0xffffffffu) {
		kv_xlate_add(xl, "and 0x%x %s 0x%x", mask, inverted ? "!=" : "==", value);
		return;
	}
	if (const char *name = korvan_lmap_id2name(map, static_cast<int>(value)))
		kv_xlate_add(xl, "%s%s", kv::xlate_neq(inverted), name);
	else
		kv_xlate_add(xl, "%s0x%x", kv::xlate_neq(inverted), value);
}

} // namespace
