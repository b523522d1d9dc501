// Percent-decoding of application/x-www-form-urlencoded text.
#ifndef STANDIN_CGI_LIBRARY_URL_DECODE_H
#define STANDIN_CGI_LIBRARY_URL_DECODE_H

#include <cstddef>
#include <string_view>

namespace cgilib {

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the decoded byte at `*pos` of `text` and moves `*pos` past it.
// `*pos` must be below text.size().
inline unsigned char url_decode_next(std::string_view text, std::size_t *pos) {
  const char c = text[*pos];
  if (c == '+') {
    ++*pos;
    return ' ';
  }
  if (c == '%' && text.size() - *pos >= 3) {
    const int hi = hex_digit(text[*pos + 1]);
    const int lo = hex_digit(text[*pos + 2]);
    if (hi >= 0 && lo >= 0) {
      *pos += 3;
      return static_cast<unsigned char>(hi * 16 + lo);
    }
  }
  ++*pos;
  return static_cast<unsigned char>(c);
}

}  // namespace cgilib

#endif
