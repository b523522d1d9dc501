/*
 * Manages temporary folders, reads and writes whole files, and offers small helpers for checking
 * descriptors, streams and replies. A TempDir owns its folder from construction until its
 * destructor deletes the tree.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

TempDir::TempDir() : TempDir(std::getenv("TMPDIR")) {}

TempDir::TempDir(const char *base) {
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/cgitest.XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// FTW_DEPTH visits contents before their folder, because remove fails on a non-empty one. FTW_PHYS
// removes symbolic links without following them.
TempDir::~TempDir() {
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) {
        return ::remove(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &content, int mode) {
  {
    // The block closes the stream before chmod, which sets the mode regardless of the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  // An empty file sets failbit on s, yet str() still returns an empty string.
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat also counts a dangling symbolic link as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int open_fd_count() {
  int n = 0;
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent *e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  // Less the descriptor of the listing itself.
  return n - 1;
}

std::string expected_response(const std::string &state) {
  return "Pragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Content-type: text/xml\r\n\r\n"
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config><state>" +
         state + "</state></config>";
}

std::string stream_contents(FILE *stream) {
  std::fflush(stream);
  std::string out;
  std::rewind(stream);
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, stream)) > 0)
    out.append(buf, got);
  return out;
}

}  // namespace testing_support
