// Stand-in for the device support library, backed by the files of store.h.
#include "device_lib.h"
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool store_path(const char *entry, char *path, std::size_t size) {
  const char *dir = std::getenv("DEVICE_STORE_DIR");
  if (dir == nullptr || *dir == '\0') dir = devstore::kDefaultStoreDir;
  const int n = std::snprintf(path, size, "%s/%s", dir, entry);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

enum class Access { kRead, kAppend };

// Opens a store entry, never through a symbolic link: whoever can write
// the store's folder must not steer the library to another file. A FIFO
// or device put there is opened without blocking and refused. The flags
// are constants: fortified open() with others needs glibc 2.7.
int open_entry(const char *entry, Access access) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  char path[PATH_MAX];
  if (!store_path(entry, path, sizeof path)) return -1;
  const int fd = access == Access::kRead
                     ? ::open(path, O_RDONLY | kFlags)
                     : ::open(path, O_WRONLY | O_APPEND | kFlags);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends `line` to the trace file when one has been created.
void trace(const char *line) {
  const int fd = open_entry("calls", Access::kAppend);
  if (fd < 0) return;
  (void)!::write(fd, line, std::strlen(line));
  ::close(fd);
}

// Reads a decimal int from a store entry, whole: an entry that does not
// fit the buffer is no int of 32 bits.
bool read_int(const char *entry, int *value) {
  const int fd = open_entry(entry, Access::kRead);
  if (fd < 0) return false;
  char text[64];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) got = 0;
      break;
    }
    got += static_cast<std::size_t>(n);
    if (got == sizeof text) break;
  }
  ::close(fd);
  if (got == 0 || got == sizeof text) return false;
  text[got] = '\0';

  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || n < INT_MIN || n > INT_MAX) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0') return false;
  *value = static_cast<int>(n);
  return true;
}

}  // namespace

int LIB_Get_IPC_int(int group, int item, int *value) {
  char entry[40];
  char line[64];
  const int e = std::snprintf(entry, sizeof entry, "ipc_%d_%d", group, item);
  const int l =
      std::snprintf(line, sizeof line, "LIB_Get_IPC_int %d %d\n", group, item);
  // Two ints always fit; a cut name would be another entry's.
  if (e < 0 || static_cast<std::size_t>(e) >= sizeof entry || l < 0 ||
      static_cast<std::size_t>(l) >= sizeof line)
    return -1;
  trace(line);
  int n;
  if (!read_int(entry, &n)) return -1;
  *value = n;
  return 0;
}

int LIB_Clean_End_Character(char *line) {
  trace("LIB_Clean_End_Character\n");
  std::size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
    line[--len] = '\0';
  return 0;
}

int LIB_Get_DEV_Channel() {
  trace("LIB_Get_DEV_Channel\n");
  int code;
  return read_int("dev_channel", &code) ? code : 0;
}
