// Text prepared for the web pages: HTML entities, non-breaking spaces,
// line ends cut off.
#include "text_helpers.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kEscapeCap = 500;
constexpr std::size_t kNbspMax = 511;
constexpr std::string_view kNbsp = "&nbsp;";

// The entity of each byte, empty for bytes copied as they are.
constexpr std::array<std::string_view, 256> make_entities() {
  std::array<std::string_view, 256> table{};
  table['"'] = "&quot;";
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['\''] = "&#39;";
  return table;
}
constexpr std::array<std::string_view, 256> kEntities = make_entities();

}  // namespace

void Html_Escape(const char *source, char *destination) {
  std::size_t out = 0;
  for (const char *p = source; *p != '\0' && out < kEscapeCap; ++p) {
    const std::string_view entity = kEntities[static_cast<unsigned char>(*p)];
    if (entity.empty()) {
      destination[out++] = *p;
    } else {
      std::memcpy(destination + out, entity.data(), entity.size());
      out += entity.size();
    }
  }
  destination[out] = '\0';
}

void Space_To_Nbsp(const char *source, char *destination) {
  // Each source byte gives at least one character, so no byte past the
  // first 511 can fit. The copy lets `source` be `destination`.
  char input[kNbspMax + 1];
  const std::size_t length = strnlen(source, kNbspMax);
  std::memcpy(input, source, length);

  std::size_t out = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (input[i] == ' ') {
      if (out + kNbsp.size() > kNbspMax) break;
      std::memcpy(destination + out, kNbsp.data(), kNbsp.size());
      out += kNbsp.size();
    } else {
      if (out + 1 > kNbspMax) break;
      destination[out++] = input[i];
    }
  }
  destination[out] = '\0';
}

void Cut_Line_End(char *line) {
  if (char *lf = std::strchr(line, '\n')) *lf = '\0';
  if (char *cr = std::strchr(line, '\r')) *cr = '\0';
}
