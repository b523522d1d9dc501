// Counting running processes by name through /proc.
#include "system_internal.h"
#include "text_helpers.h"
#include "text_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kNameMax = 127;

// The stream of the count under way; empty between counts.
DIR *g_proc_dir = nullptr;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The process name of a status file's first line, as "Name: %127s" reads
// it; empty when the line is not a name line.
std::string_view status_name(std::string_view line) {
  constexpr std::string_view kTag = "Name:";
  if (head(line, kTag.size()) != kTag) return {};
  std::size_t start = kTag.size();
  while (start < line.size() && is_space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && end - start < kNameMax && !is_space(line[end]))
    ++end;
  return std::string_view(line.data() + start, end - start);
}

// Reads the first line of `path` (at most 1023 characters) into `line`.
// Only the one read: the name is on the first line.
std::string_view first_line(const char *path, char (&line)[1024]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got;
  do {
    got = ::read(fd, line, sizeof line - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return {};
  const std::string_view text(line, static_cast<std::size_t>(got));
  return head(text, text.find('\n'));
}

}  // namespace

namespace process_count {

int count(const char *proc, const char *name) {
  if (g_proc_dir == nullptr) g_proc_dir = ::opendir(proc);
  if (g_proc_dir == nullptr) {
    std::printf("Can't open %s", proc);
    return 0;
  }
  const std::string_view wanted(name);
  int count = 0;
  char path[64];
  char line[1024];
  while (const dirent *entry = ::readdir(g_proc_dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    // The entry's leading digits, as the process number.
    int pid = 0;
    bool fits = true;
    for (const char *d = entry->d_name; is_digit(*d); ++d) {
      const int digit = *d - '0';
      if (pid > (INT_MAX - digit) / 10) {
        fits = false;
        break;
      }
      pid = pid * 10 + digit;
    }
    const int n = std::snprintf(path, sizeof path, "%s/%d/status", proc, pid);
    if (!fits || n < 0 || static_cast<std::size_t>(n) >= sizeof path) continue;
    const std::string_view found = status_name(first_line(path, line));
    if (!found.empty() && found == wanted) ++count;
  }
  ::closedir(g_proc_dir);
  g_proc_dir = nullptr;
  return count;
}

}  // namespace process_count

int Count_Process_By_Name(const char *name) {
  return process_count::count("/proc", name);
}
