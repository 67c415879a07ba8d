// Interned strings: every name and attribute value of a graph is stored once
// in the graph's pool, so values compare by pointer and agxget can hand out
// stable C strings.
#pragma once

#include "flat_index.hpp"

#include <deque>
#include <string>
#include <string_view>

namespace nodix {

struct Str {
    std::string text;
    bool html = false;  // an HTML-like string: written back between < and >
};

class StringPool {
public:
    StringPool() { empty_ = intern("", false); }
    StringPool(const StringPool &) = delete;
    StringPool &operator=(const StringPool &) = delete;

    const Str *intern(std::string_view text, bool html = false) {
        uint64_t h = hashText(text) ^ html;
        if (Str *s = index_.find(h, [&](const Str &s) { return s.html == html && s.text == text; }))
            return s;
        Str *s = &store_.emplace_back(Str{std::string(text), html});
        index_.insert(h, s);
        return s;
    }
    const Str *empty() const { return empty_; }

private:
    std::deque<Str> store_;  // a deque never moves its elements
    FlatIndex<Str> index_;
    const Str *empty_;
};

}  // namespace nodix
