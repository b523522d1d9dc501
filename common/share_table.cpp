// The share table, /etc/shared_name: reading it, and the lookups
// Get_Volume_Count and Lookup_Share.
#include "share_table.h"

#include "device_lib.h"
#include "storage_helpers.h"
#include "text_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace share_table {

TableReader::TableReader(const char *path)
    // O_NONBLOCK: a FIFO without a writer must not hold up the page.
    : fd_(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
  if (fd_ < 0) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Stopping at the size spares the read that would only find the end.
  left_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : SIZE_MAX;
}

TableReader::~TableReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool TableReader::next(char *piece, std::size_t size) {
  std::size_t n = 0;
  while (n + 1 < size) {
    if (pos_ == end_) {
      const ssize_t got =
          fd_ < 0 || left_ == 0 ? 0 : ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pos_ = 0;
      end_ = static_cast<std::size_t>(got);
      if (left_ != SIZE_MAX) left_ -= end_ < left_ ? end_ : left_;
    }
    const char c = buffer_[pos_++];
    piece[n++] = c;
    if (c == '\n') break;
  }
  if (n == 0) return false;
  piece[n] = '\0';
  return true;
}

Found find_line(const char *table, std::string_view key, bool clean_ends,
                Whole whole, char (&piece)[kLineSize]) {
  TableReader reader(table);
  if (!reader.opened()) {
    std::fputs("open file error \n", stdout);
    return Found::kNoTable;
  }
  // Later pieces are read beside the first containing one, which stays in
  // `piece` unless a later piece names the key whole.
  char next[kLineSize];
  bool contained = false;
  while (reader.next(next, sizeof next)) {
    if (clean_ends) (void)LIB_Clean_End_Character(next);
    const std::string_view line(next);
    if (line.find(key) == std::string_view::npos) continue;
    const Tokens tokens = split(line);
    const bool exact =
        !key.empty() &&
        (whole == Whole::kName ? tokens.name : tokens.directory) == key;
    if (exact || !contained) std::memcpy(piece, next, line.size() + 1);
    // An empty key is in every line and names none whole.
    if (exact || key.empty()) return Found::kLine;
    contained = true;
  }
  return contained ? Found::kLine : Found::kNone;
}

void write_null(char *result) { std::memcpy(result, "null", 5); }

void write_joined(char *result, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) {
    // An empty view may have no data pointer at all.
    if (part.empty()) continue;
    std::memcpy(result, part.data(), part.size());
    result += part.size();
  }
  *result = '\0';
}

bool MountRoot::is(std::string_view path) const {
  return path.size() == prefix.size() + directory.size() &&
         head(path, prefix.size()) == prefix &&
         tail(path, prefix.size()) == directory;
}

MountRoot mount_root(std::string_view name, std::string_view directory,
                     std::string_view usb_mark) {
  const bool usb = name.find(usb_mark) != std::string_view::npos;
  return {usb ? "/mnt/USB/" : "/mnt/HD/", directory};
}

Tokens split(std::string_view line) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  Tokens t;
  std::string_view *const slots[] = {&t.name, &t.equals, &t.directory};
  std::size_t pos = 0;
  for (std::string_view *slot : slots) {
    pos = line.find_first_not_of(kBlank, pos);
    if (pos == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(kBlank, pos);
    *slot = head(tail(line, pos), end - pos);
    pos = end;
  }
  return t;
}

int volume_count(const char *table) {
  TableReader reader(table);
  if (!reader.opened()) return 0;
  // Pieces of up to 127 characters, each counted by itself.
  char piece[128];
  int count = 0;
  while (reader.next(piece, sizeof piece)) {
    if (std::strstr(piece, "HD_") != nullptr &&
        std::strstr(piece, "Volume_") != nullptr)
      ++count;
  }
  return count;
}

void lookup(const char *table, const char *share_path, char *result, int mode) {
  if (mode != 0 && mode != 1) {
    write_null(result);
    return;
  }
  const std::string_view path(share_path);
  const std::size_t slash = path.find('/');
  const std::string_view name = head(path, slash);
  const std::string_view rest = tail(path, slash);

  char buffer[kLineSize];
  const Found found = find_line(table, name, false, Whole::kName, buffer);
  if (found == Found::kNoTable) return;
  // With no line found, `buffer` holds nothing to read.
  const std::string_view line =
      found == Found::kLine ? std::string_view(buffer) : std::string_view();
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    write_null(result);
    return;
  }

  if (mode == 0) {
    // The share name ends one blank before the "=".
    write_joined(result, {head(line, eq - 1), rest});
    return;
  }
  constexpr std::array<std::string_view, 4> kVolumes = {"HD_a2", "HD_b2",
                                                        "HD_c2", "HD_d2"};
  for (const std::string_view volume : kVolumes) {
    if (tail(line, eq).find(volume) != std::string_view::npos) {
      write_joined(result, {"/mnt/HD/", volume, rest});
      return;
    }
  }
  // A USB disk's share: its mount root, as the translation builds it, from
  // a line of share name, "=", share directory.
  const Tokens tokens = split(line);
  if (tokens.equals != "=" || tokens.directory.empty()) {
    write_null(result);
    return;
  }
  const MountRoot root = mount_root(tokens.name, tokens.directory, "USB");
  write_joined(result, {root.prefix, root.directory, rest});
}

}  // namespace share_table

int Get_Volume_Count() {
  return share_table::volume_count(share_table::kShareTablePath);
}

void Lookup_Share(const char *share_path, char *result, int mode) {
  share_table::lookup(share_table::kShareTablePath, share_path, result, mode);
}
