// Text prepared for the web pages: HTML entities, non-breaking spaces,
// line ends cut off.
#include "text_helpers.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kEscapeCap = 500;
constexpr std::size_t kNbspMax = 511;
constexpr std::string_view kNbsp = "&nbsp;";
// Per byte: 0 to copy it, else its entity's number in kEntities; the NUL
// ends the source.
constexpr std::string_view kEntities[] = {"",     "&quot;", "&amp;",
                                          "&lt;", "&gt;",   "&#39;"};
constexpr unsigned char kEnd = 6;
constexpr std::array<unsigned char, 256> make_entity_of() {
  std::array<unsigned char, 256> table{};
  table['"'] = 1;
  table['&'] = 2;
  table['<'] = 3;
  table['>'] = 4;
  table['\''] = 5;
  table[0] = kEnd;
  return table;
}
constexpr std::array<unsigned char, 256> kEntityOf = make_entity_of();

// Writes entity `n` (4 to 6 bytes) at `out` as two fixed-size copies, its
// first four bytes and its last two, which overlap for the shorter ones:
// no branch on which entity it is, and no byte written behind it.
std::size_t put_entity(char *out, unsigned char n) {
  const std::string_view e = kEntities[n];
  std::memcpy(out, e.data(), 4);
  std::memcpy(out + e.size() - 2, e.data() + e.size() - 2, 2);
  return e.size();
}

bool overlap(const char *a, std::size_t a_size, const char *b,
             std::size_t b_size) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + b_size && y < x + a_size;
}

}  // namespace

void Html_Escape(const char *source, char *destination) {
  // The cap is tested before each byte, never inside an entity.
  std::size_t out = 0;
  for (const char *p = source; out < kEscapeCap; ++p) {
    const unsigned char entity = kEntityOf[static_cast<unsigned char>(*p)];
    if (entity == 0) {
      destination[out++] = *p;
      continue;
    }
    if (entity == kEnd) break;
    out += put_entity(destination + out, entity);
  }
  destination[out] = '\0';
}

void Space_To_Nbsp(const char *source, char *destination) {
  // Each source byte gives at least one character, so no byte past the
  // first 511 can fit. A source that shares the destination's bytes is
  // copied aside first.
  std::size_t length = strnlen(source, kNbspMax);
  char input[kNbspMax];
  if (overlap(source, length + 1, destination, kNbspMax + 1)) {
    std::memcpy(input, source, length);
    source = input;
  }

  std::size_t out = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (source[i] != ' ') {
      if (out == kNbspMax) break;
      destination[out++] = source[i];
    } else {
      if (out + kNbsp.size() > kNbspMax) break;
      std::memcpy(destination + out, kNbsp.data(), kNbsp.size());
      out += kNbsp.size();
    }
  }
  destination[out] = '\0';
}

void Cut_Line_End(char *line) {
  if (char *lf = std::strchr(line, '\n')) *lf = '\0';
  if (char *cr = std::strchr(line, '\r')) *cr = '\0';
}
