// Strings made into one unquoted word of a shell command line, for the
// commands the web interface builds from file and share names.
#include "text_helpers.h"

#include <array>
#include <string_view>

namespace {

// Every byte the POSIX shell treats specially in an unquoted word, and
// ^ ! { } for shells that give them a meaning too.
constexpr std::string_view kSpecial = " #$%^&()+[];'\\{}=`|<>\"*?~!\t\n";

// The bytes that end a run of plain ones: the special ones and the NUL.
constexpr std::array<bool, 256> make_stops() {
  std::array<bool, 256> table{};
  for (const char c : kSpecial) table[static_cast<unsigned char>(c)] = true;
  table[0] = true;
  return table;
}
constexpr std::array<bool, 256> kStops = make_stops();

}  // namespace

void Escape_Shell_String(char *destination, const char *source) {
  char *out = destination;
  for (const char *p = source;; ++p) {
    if (kStops[static_cast<unsigned char>(*p)]) {
      if (*p == '\0') break;
      *out++ = '\\';
    }
    *out++ = *p;
  }
  *out = '\0';
}
