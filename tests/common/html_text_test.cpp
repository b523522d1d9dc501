// Html_Escape, Space_To_Nbsp and Cut_Line_End.
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The result, from a destination prefilled with '#', with what follows the
// NUL checked to be untouched.
std::string escape(const std::string &source) {
  char out[600];
  std::memset(out, '#', sizeof out);
  Html_Escape(source.c_str(), out);
  const std::size_t n = std::strlen(out);
  EXPECT_LT(n, 506u);
  EXPECT_EQ(out[n + 1], '#');
  return out;
}

TEST(HtmlEscape, WritesEntitiesUnderTheCap) {
  const std::string letters499(499, 'a');
  const std::string quot = "&quot;";
  std::string quotes84;
  for (int i = 0; i < 84; ++i) quotes84 += quot;
  const struct {
    std::string source, expected;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<a href=\"x\">&</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"\t\x01\x7f\x80\xff", "\t\x01\x7f\x80\xff"},
      {std::string(600, 'a'), std::string(500, 'a')},
      // The cap is tested before a byte, never inside an entity.
      {letters499 + "\"", letters499 + quot},
      {letters499 + "\"zz", letters499 + quot},
      {letters499 + "'", letters499 + "&#39;"},
      {std::string(500, 'a') + "\"", std::string(500, 'a')},
      {std::string(100, '"'), quotes84},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source.substr(0, 40));
    EXPECT_EQ(escape(c.source), c.expected);
  }
  EXPECT_EQ(escape(std::string(100, '"')).size(), 504u);
}

TEST(SpaceToNbsp, ReplacesSpacesWithinTheLimit) {
  std::string nbsp85;
  for (int i = 0; i < 85; ++i) nbsp85 += "&nbsp;";
  const struct {
    std::string source, expected;
  } cases[] = {
      {"", ""},
      {"a  b", "a&nbsp;&nbsp;b"},
      {"a\tb", "a\tb"},
      {" \xc3\xa9 ", "&nbsp;\xc3\xa9&nbsp;"},
      {std::string(85, ' ') + "x", nbsp85 + "x"},
      {std::string(511, 'x'), std::string(511, 'x')},
      // The entity that ends exactly at 511 characters.
      {std::string(505, 'x') + " ", std::string(505, 'x') + "&nbsp;"},
      // Past the limit: cut after the last whole byte or entity that fits.
      {std::string(85, ' ') + "xy", nbsp85 + "x"},
      {std::string(86, ' '), nbsp85},
      {std::string(510, 'x') + " ", std::string(510, 'x')},
      {std::string(2000, 'x'), std::string(511, 'x')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source.substr(0, 40));
    char out[520];
    std::memset(out, '#', sizeof out);
    Space_To_Nbsp(c.source.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_EQ(std::string(out + 512, 8), std::string(8, '#'));

    // One buffer as source and destination gives the same.
    char same[520];
    std::memset(same, 0, sizeof same);
    std::memcpy(same, c.source.c_str(),
                std::min<std::size_t>(c.source.size(), 511));
    if (c.source.size() <= 511) {
      Space_To_Nbsp(same, same);
      EXPECT_EQ(std::string(same), c.expected);
    }
  }
}

TEST(CutLineEnd, EndsAtTheFirstLineBreak) {
  const struct {
    std::string line, expected;
  } cases[] = {
      {"name\r\n", "name"},     {"name\n", "name"}, {"a\rb\nc", "a"},
      {"a\nb\rc", "a"},         {"\nname", ""},     {"", ""},
      {"no break", "no break"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    std::memcpy(buffer, c.line.c_str(), c.line.size() + 1);
    Cut_Line_End(buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
    // Only the break bytes became NULs; the rest of the buffer is kept.
    for (std::size_t i = c.expected.size() + 1; i < c.line.size(); ++i) {
      if (c.line[i] != '\r' && c.line[i] != '\n') {
        EXPECT_EQ(buffer[i], c.line[i]);
      }
    }
    EXPECT_EQ(buffer[c.line.size() + 1], '#');
  }
}

}  // namespace
