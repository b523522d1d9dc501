// Pieces of a std::string_view without substr's exception: the helpers are
// built without exceptions and without the C++ run time.
#ifndef COMMON_TEXT_VIEW_H
#define COMMON_TEXT_VIEW_H

#include <cstddef>
#include <string_view>

// The first `n` characters of `s` (all of it when shorter).
constexpr std::string_view head(std::string_view s, std::size_t n) {
  return std::string_view(s.data(), n < s.size() ? n : s.size());
}

// `s` from `pos` on (empty when `pos` is past the end).
constexpr std::string_view tail(std::string_view s, std::size_t pos) {
  return pos < s.size() ? std::string_view(s.data() + pos, s.size() - pos)
                        : std::string_view();
}

#endif
