// payload_text.hpp - save-text helpers of the payload group's plug-ins.
#pragma once

#include "kv_plugin.hpp"

#include <cctype>
#include <cstdio>
#include <string>

namespace kv_payload {

// True when text reads back from a rule line as exactly one word without
// quoting: not empty, no blank or control byte, no quote or backslash.
inline bool is_plain_word(const std::string &text)
{
	if (text.empty())
		return false;
	for (char c : text) {
		const unsigned char u = static_cast<unsigned char>(c);
		if (u < 0x80 && (!std::isgraph(u) || c == '"' || c == '\'' || c == '\\'))
			return false;
	}
	return true;
}

// Save form of a free-text argument: " text" when it is a plain word, else
// the text quoted, so that the saved line always reads back to the same text.
inline void save_word(const std::string &text)
{
	if (is_plain_word(text))
		std::printf(" %s", text.c_str());
	else
		korvan_save_string(text.c_str());
}

} // namespace kv_payload
