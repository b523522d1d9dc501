// Escape_Shell_String, with the real shell as the judge: each escaped word
// is read back by sh (and bash), in a folder where a glob would match.
#include "test_support.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing_support::TempDir;
using testing_support::write_file;

std::string escape(const std::string &source) {
  std::string out(2 * source.size() + 1, '#');
  Escape_Shell_String(out.data(), source.c_str());
  return out.substr(0, out.find('\0'));
}

// Runs `script` with `shell -c` in `dir`; returns its standard output.
std::string run_shell(const char *shell, const std::string &dir,
                      const std::string &script) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execlp(shell, shell, "-c", script.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, got);
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return result;
}

// Each source as the shell reads back its escaped form: the number of
// words, then the first word.
std::vector<std::string> read_back(const char *shell,
                                   const std::vector<std::string> &sources) {
  TempDir dir;
  // Files for an unescaped glob, brace or tilde to turn into.
  for (const char *f : {"a", "ab", "b", "x1"}) write_file(dir / f, "");
  std::string script;
  for (const std::string &s : sources)
    script += "set -- " + escape(s) + "; printf '%d:%s\\000' \"$#\" \"$1\"\n";
  const std::string out = run_shell(shell, dir.path(), script);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\0', start)) != std::string::npos;
       start = end + 1)
    words.push_back(out.substr(start, end - start));
  return words;
}

// What the shell should give back: the source itself, less its line feeds.
std::string one_word(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return "1:" + s;
}

TEST(EscapeShellString, EscapesTheSetAndCopiesTheRest) {
  const struct {
    std::string source, expected;
  } cases[] = {
      {"", ""},
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"`", "\\`"},
      {"=", "\\="},
      {"\\", "\\\\"},
      {"\\\\", "\\\\\\\\"},
      {"a b", "a\\ b"},
      {"a|reboot", "a\\|reboot"},
      {"x>/etc/passwd", "x\\>/etc/passwd"},
      {"*", "\\*"},
      {"a\tb\nc", "a\\\tb\\\nc"},
      {"\xe2\x82\xac$", "\xe2\x82\xac\\$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(escape(c.source), c.expected);
  }
  // Every member of the set doubles: 2n characters for n members.
  const std::string all = " #$%^&()+[];'\\{}=`|<>\"*?~!\t\n";
  EXPECT_EQ(escape(all).size(), 2 * all.size());
  // Escaping twice doubles the backslashes again.
  EXPECT_EQ(escape(escape("\\")), "\\\\\\\\");
}

TEST(EscapeShellString, TheShellReadsBackOneEqualWord) {
  std::vector<std::string> sources = {
      "a|reboot",
      "x>/etc/passwd",
      "<in",
      "a;b",
      "a&b",
      "$(id)",
      "`id`",
      "${HOME}",
      "$HOME",
      "~",
      "~root",
      "*",
      "a*",
      "?",
      "[ab]",
      "{a,b}",
      "a b  c",
      "it's",
      "say \"hi\"",
      "!x",
      "#x",
      "a#b",
      "x=1",
      "%s",
      "^",
      "\\n",
      "tab\there",
      "line\nfeed",
      "\n",
      "\xc3\xa9t\xc3\xa9 $x",
      "-n",
      "--",
      "a'b\"c\\d`e$f",
  };
  // Every single byte but NUL, and every pair of special characters.
  for (int c = 1; c < 256; ++c)
    sources.push_back(std::string(1, static_cast<char>(c)));
  const std::string special = " #$%^&()+[];'\\{}=`|<>\"*?~!\t";
  for (const char a : special)
    for (const char b : special) sources.push_back(std::string{a, b});

  for (const char *shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    const std::vector<std::string> words = read_back(shell, sources);
    ASSERT_EQ(words.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // A lone line feed leaves nothing to read back.
      if (sources[i] == "\n") {
        EXPECT_EQ(words[i], "0:");
        continue;
      }
      EXPECT_EQ(words[i], one_word(sources[i])) << "source: " << sources[i];
    }
  }
}

}  // namespace
