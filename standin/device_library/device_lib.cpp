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

// Whoever else could write the store could set the device's state.
bool trusted(const struct stat &st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// The store's folder, or -1 when there is none or it is not to be trusted:
// owned by another user, or writable by group or others.
int open_store() {
  const char *dir = std::getenv("DEVICE_STORE_DIR");
  if (dir == nullptr || *dir == '\0') dir = devstore::kDefaultStoreDir;
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !trusted(st) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Access { kRead, kAppend };

// Opens a store entry of the folder `store`, never through a symbolic
// link, and only a regular file of no other link, owned by the program's
// user or root: whoever can write elsewhere must not steer the library to
// another file. A FIFO or device put there is opened without blocking and
// refused. The flags are constants: fortified openat() with others needs
// glibc 2.7.
int open_entry(int store, const char *entry, Access access) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = access == Access::kRead
                     ? ::openat(store, entry, O_RDONLY | kFlags)
                     : ::openat(store, entry, O_WRONLY | O_APPEND | kFlags);
  if (fd < 0) return -1;
  struct stat st;
  // No link is left of an entry replaced while it is read: it was the
  // entry all the same.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
      !trusted(st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends `line` to the trace file when one has been created.
void append_trace(int store, const char *line) {
  const int fd = open_entry(store, "calls", Access::kAppend);
  if (fd < 0) return;
  (void)!::write(fd, line, std::strlen(line));
  ::close(fd);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An optional "-", 1 to 10 decimal digits, then only blanks and line ends,
// within an int of 32 bits.
bool parse_int(const char *text, std::size_t size, int *value) {
  std::size_t i = 0;
  const bool negative = size > 0 && text[0] == '-';
  if (negative) ++i;
  const std::size_t first = i;
  long long n = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (i - first == 10) return false;
    n = n * 10 + (text[i] - '0');
  }
  if (i == first) return false;
  for (; i < size; ++i)
    if (!blank(text[i])) return false;
  if (negative) n = -n;
  if (n < INT_MIN || n > INT_MAX) return false;
  *value = static_cast<int>(n);
  return true;
}

// Reads an int from a store entry, whole: an entry that does not fit the
// buffer is no int of 32 bits.
bool read_entry(int store, const char *entry, int *value) {
  const int fd = open_entry(store, entry, Access::kRead);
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
  return got < sizeof text && parse_int(text, got, value);
}

// The store, open for one call of the library and closed with it.
class Store {
 public:
  Store() : fd_(open_store()) {}
  ~Store() {
    if (fd_ >= 0) ::close(fd_);
  }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  void trace(const char *line) const {
    if (fd_ >= 0) append_trace(fd_, line);
  }
  bool read_int(const char *entry, int *value) const {
    return fd_ >= 0 && read_entry(fd_, entry, value);
  }

 private:
  int fd_;
};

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
  const Store store;
  store.trace(line);
  int n;
  if (!store.read_int(entry, &n)) return -1;
  *value = n;
  return 0;
}

int LIB_Clean_End_Character(char *line) {
  Store().trace("LIB_Clean_End_Character\n");
  std::size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
    line[--len] = '\0';
  return 0;
}

int LIB_Get_DEV_Channel() {
  const Store store;
  store.trace("LIB_Get_DEV_Channel\n");
  int code;
  return store.read_int("dev_channel", &code) ? code : 0;
}
