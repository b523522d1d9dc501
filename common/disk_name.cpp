// Disk device names of the two SCSI hosts, by the disk channel population
// that the device library reports.
#include "storage_helpers.h"

#include "device_lib.h"

#include <array>
#include <cstring>

namespace {

// Per channel code 1 to 6: the host name tested, the device it gets, and
// what every other name gets.
struct ChannelRow {
  const char *host;
  const char *match;
  const char *other;
};
constexpr std::array<ChannelRow, 6> kChannels = {{
    {"scsi0", "sda", "null"},
    {"scsi1", "sdb", "null"},
    {"scsi1", "sda", "null"},
    {"scsi0", "sdb", "null"},
    {"scsi0", "sda", "sdb"},
    {"scsi1", "sda", "sdb"},
}};

}  // namespace

void Scsi_To_Disk_Name(char *name) {
  const char *disk = "null";
  if (std::strstr(name, "scsi") != nullptr) {
    const int code = LIB_Get_DEV_Channel();
    if (code >= 1 && code <= static_cast<int>(kChannels.size())) {
      const ChannelRow &row = kChannels[static_cast<std::size_t>(code - 1)];
      disk = std::strcmp(name, row.host) == 0 ? row.match : row.other;
    }
  }
  std::memcpy(name, disk, std::strlen(disk) + 1);
}
