// Small text tools for HTTP header values.
#ifndef STANDIN_CGI_LIBRARY_HTTP_TEXT_H
#define STANDIN_CGI_LIBRARY_HTTP_TEXT_H

#include <cstddef>
#include <string_view>

namespace cgilib {

constexpr std::string_view kSpace = " \t";

// s.substr(pos, n) without its exception: a `pos` past the end gives the
// empty view. Our library is built without exceptions.
constexpr std::string_view slice(std::string_view s, std::size_t pos,
                                 std::size_t n = std::string_view::npos) {
  if (pos > s.size()) pos = s.size();
  const std::size_t room = s.size() - pos;
  return std::string_view(s.data() + pos, n < room ? n : room);
}

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return slice(s, first, s.find_last_not_of(kSpace) - first + 1);
}

// The media type of a Content-Type value, without its parameters.
constexpr std::string_view media_type(std::string_view header) {
  return trim(slice(header, 0, header.find(';')));
}

}  // namespace cgilib

#endif
