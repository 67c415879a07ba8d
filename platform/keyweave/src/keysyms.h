// Keysym lookups shared by the compiler and the public interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyweave {

using Keysym = uint32_t;

// NoSymbol (0) when the name is unknown; also accepts Uxxxx and 0xNNNN.
Keysym keysym_from_name(std::string_view name);
bool keysym_is_known_name(std::string_view name);
std::string keysym_name(Keysym keysym);
Keysym utf32_to_keysym(uint32_t cp);
uint32_t keysym_to_utf32(Keysym keysym);
Keysym keysym_to_upper(Keysym keysym);
Keysym keysym_to_lower(Keysym keysym);
bool keysym_is_keypad(Keysym keysym);

} // namespace keyweave
