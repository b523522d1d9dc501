// Fields of application/x-www-form-urlencoded text: the query string and
// URL-encoded POST bodies.
#include "cgi_request.h"
#include "http_text.h"
#include "url_decode.h"

namespace cgilib {
namespace {

bool decodes_to(std::string_view encoded, std::string_view name) {
  std::size_t pos = 0;
  std::size_t matched = 0;
  while (pos < encoded.size()) {
    if (matched == name.size() || url_decode_next(encoded, &pos) !=
                                      static_cast<unsigned char>(name[matched]))
      return false;
    ++matched;
  }
  return matched == name.size();
}

bool decodes_with_nul(std::string_view encoded) {
  std::size_t pos = 0;
  while (pos < encoded.size())
    if (url_decode_next(encoded, &pos) == '\0') return true;
  return false;
}

}  // namespace

bool urlencoded_find(std::string_view text, std::string_view name, Field *out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = slice(text, start, end - start);
    start = end + 1;

    const std::size_t eq = pair.find('=');
    const std::string_view key = slice(pair, 0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : slice(pair, eq + 1);
    // A name never holds a NUL, so a key that decodes to one never matches.
    if (decodes_to(key, name) && !decodes_with_nul(value)) {
      *out = Field{value, true};
      return true;
    }
  }
  return false;
}

}  // namespace cgilib
