// The share table as the storage helpers read it. The helpers of
// storage_helpers.h call these with kShareTablePath; tests pass tables of
// their own.
#ifndef COMMON_SHARE_TABLE_H
#define COMMON_SHARE_TABLE_H

#include "stream_handle.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace share_table {

constexpr const char *kShareTablePath = "/etc/shared_name";
// Lines of the lookups: 79 characters and the NUL; longer lines come in
// pieces, each a line of its own.
constexpr int kLineSize = 80;

// Opens `path` for reading if it is a regular file; never blocks on it.
FileHandle open(const char *path);
// The message of a table that cannot be opened, on standard output.
void report_open_failure();

// Writes the "null" marker.
void write_null(char *result);
// Writes `parts`, back to back, and a NUL.
void write_joined(char *result, std::initializer_list<std::string_view> parts);

// The mount root of a share: "/mnt/USB/" and its directory when the share
// name contains `usb_mark`, else "/mnt/HD/" and its directory.
struct MountRoot {
  std::string_view prefix, directory;
  bool is(std::string_view path) const;
};
MountRoot mount_root(std::string_view name, std::string_view directory,
                     std::string_view usb_mark);

// A table line split at white space into its first three tokens; those it
// lacks are empty.
struct Tokens {
  std::string_view name, equals, directory;
};
Tokens split(std::string_view line);

int volume_count(const char *table);
void lookup(const char *table, const char *share_path, char *result, int mode);
void translate(const char *table, const char *path, char *result,
               int direction);

}  // namespace share_table

#endif
