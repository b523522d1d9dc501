// Translation between mount paths (/mnt/HD/HD_a2/..., /mnt/USB/<disk>/...)
// and share paths (Volume_1/...) through the share table.
#include "share_table.h"

#include "storage_helpers.h"
#include "text_view.h"

namespace share_table {
namespace {

constexpr std::size_t kHdPrefixLength = 8;    // "/mnt/HD/"
constexpr std::size_t kUsbPrefixLength = 9;   // "/mnt/USB/"
constexpr std::size_t kVolumeNameLength = 5;  // "HD_a2"

// The search key of `path` and where it ends in `path`; false when the path
// gives none.
bool search_key(std::string_view path, int direction, std::string_view *key,
                std::size_t *key_end) {
  std::size_t from = 0;
  if (direction == 0) {
    if (head(path, kHdPrefixLength).find("USB") == std::string_view::npos) {
      *key = head(tail(path, kHdPrefixLength), kVolumeNameLength);
      *key_end = kHdPrefixLength + key->size();
      return true;
    }
    from = kUsbPrefixLength;
  }
  // The first non-empty component; "/" in front of it is passed over.
  const std::size_t start = path.find_first_not_of('/', from);
  if (start == std::string_view::npos) return false;
  std::size_t end = path.find('/', start);
  if (end == std::string_view::npos) end = path.size();
  *key = head(tail(path, start), end - start);
  *key_end = end;
  return true;
}

}  // namespace

void translate(const char *table, const char *input, char *result,
               int direction) {
  const std::string_view path(input);
  if (path.empty()) return;
  std::string_view key;
  std::size_t key_end = 0;
  if ((direction != 0 && direction != 1) ||
      !search_key(path, direction, &key, &key_end)) {
    write_null(result);
    return;
  }

  char buffer[kLineSize];
  const Found found =
      find_line(table, key, true,
                direction == 0 ? Whole::kDirectory : Whole::kName, buffer);
  if (found == Found::kNoTable) return;
  // With no line found, `buffer` holds nothing to read.
  const Tokens tokens = found == Found::kLine ? split(buffer) : Tokens{};
  if (tokens.equals != "=") {
    write_null(result);
    return;
  }

  // The path inside the share: behind the key's component and the one
  // character ("/") that follows it.
  const std::string_view inside = tail(path, key_end + 1);
  if (direction == 0) {
    const MountRoot root = mount_root(tokens.name, tokens.directory, "USBDisk");
    if (root.is(path))
      write_joined(result, {tokens.name});
    else
      write_joined(result, {tokens.name, "/", inside});
  } else {
    const MountRoot root = mount_root(tokens.name, tokens.directory, "USB");
    if (path == tokens.name)
      write_joined(result, {root.prefix, root.directory});
    else
      write_joined(result, {root.prefix, root.directory, "/", inside});
  }
}

}  // namespace share_table

void Translate_Share_Path(const char *path, char *result, int direction) {
  share_table::translate(share_table::kShareTablePath, path, result, direction);
}
