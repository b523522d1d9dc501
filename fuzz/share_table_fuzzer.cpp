// The share table readers on a table made from the input, with paths
// within their callers' limits.
//
// Input: a byte whose low bits pick the mode and direction, a path, a line
// feed, then the table's content.
#include "fuzz_check.h"
#include "share_table.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Paths are shorter than 4100 characters.
constexpr std::size_t kPathLimit = 4099;
// A result is at most a root or name of 88 characters, "/", the path.
constexpr std::size_t kResultExtra = 90;

const char *table_path() {
  static std::string path;
  if (path.empty()) {
    char name[] = "/tmp/share_table_fuzz.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
    // The helpers' messages go to standard output.
    (void)!std::freopen("/dev/null", "w", stdout);
  }
  return path.c_str();
}

void check_result(const char *path, int mode_or_direction, bool translate) {
  const std::size_t length = std::strlen(path);
  ExactBuffer result(length + kResultExtra);
  if (translate)
    share_table::translate(table_path(), path, result.get(), mode_or_direction);
  else
    share_table::lookup(table_path(), path, result.get(), mode_or_direction);
  // An empty path to translate leaves the buffer as it was.
  if (translate && length == 0) {
    FUZZ_CHECK(result.get()[0] == '#');
    return;
  }
  FUZZ_CHECK(result.terminated());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const int selector = data[0];
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string path = take_until(rest, '\n');
  if (path.size() > kPathLimit) path.resize(kPathLimit);

  const int fd = ::open(table_path(), O_WRONLY | O_TRUNC);
  if (fd < 0) return 0;
  (void)!::write(fd, rest.data(), rest.size());
  ::close(fd);

  FUZZ_CHECK(share_table::volume_count(table_path()) >= 0);
  const int mode = selector % 3;  // 0, 1, or one no caller should pass
  check_result(path.c_str(), mode, false);
  check_result(path.c_str(), (selector / 3) % 3, true);
  return 0;
}
