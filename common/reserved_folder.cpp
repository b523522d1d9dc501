// Folders reserved for the system at the top of each volume directory.
#include "storage_helpers.h"

#include "text_view.h"

#include <array>
#include <string_view>

namespace {

// Trash, Apple file sharing leftovers, the file system's own, and the
// device's application and recycle folders.
constexpr std::array<std::string_view, 11> kReservedNames = {
    "Nas_Prog",
    ".AppleDouble",
    ".AppleDB",
    ".DS_Store",
    ".bin",
    ".AppleDesktop",
    "Network Trash Folder",
    "lost+found",
    "Ajaxpf",
    ".!@#$recycle",
    ".!@$mmc"};

}  // namespace

// The 44 reserved paths are "/mnt/HD/HD_" <a-d> "2/" <name>: test the parts
// in place rather than format each candidate.
int Is_Reserved_Folder(const char *path) {
  constexpr std::string_view kPrefix = "/mnt/HD/HD_";
  const std::string_view p(path);
  if (head(p, kPrefix.size()) != kPrefix) return 0;
  const std::string_view volume = tail(p, kPrefix.size());
  if (volume.size() < 3 || volume[0] < 'a' || volume[0] > 'd' ||
      volume[1] != '2' || volume[2] != '/')
    return 0;
  const std::string_view name = tail(volume, 3);
  for (const std::string_view reserved : kReservedNames)
    if (name == reserved) return 1;
  return 0;
}
