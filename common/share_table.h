// The share table as the storage helpers read it. The helpers of
// storage_helpers.h call these with kShareTablePath; tests pass tables of
// their own.
#ifndef COMMON_SHARE_TABLE_H
#define COMMON_SHARE_TABLE_H

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace share_table {

constexpr const char *kShareTablePath = "/etc/shared_name";
// Lines of the lookups: 79 characters and the NUL; longer lines come in
// pieces, each a line of its own.
constexpr int kLineSize = 80;

// The share table read in pieces as fgets(piece, size, file) gives them:
// up to and with a line feed, or size - 1 bytes, whichever comes first,
// then a NUL. Opens only a regular file, never blocking on anything else;
// closes it when it goes.
class TableReader {
 public:
  explicit TableReader(const char *path);
  ~TableReader();
  TableReader(const TableReader &) = delete;
  TableReader &operator=(const TableReader &) = delete;

  bool opened() const { return fd_ >= 0; }
  // The next piece into `piece` (`size` bytes); false at the end.
  bool next(char *piece, std::size_t size);

 private:
  int fd_;
  // Bytes still to come by the size the file had when opened; a file that
  // reports no size is read to its end.
  std::size_t left_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // One read takes in a whole table of the usual size.
  char buffer_[4096];
};
// Which token of a line makes it an exact match for a search key.
enum class Whole { kName, kDirectory };

// The outcome of find_line: a line was found, none matched, or the table
// could not be opened.
enum class Found { kLine, kNone, kNoTable };

// find_line
//
// Searches `table` for the piece (a line, or a part of a longer line, of at
// most kLineSize - 1 characters) that holds `key`, and leaves it in `piece`.
// The first piece whose `whole` token equals a non-empty `key` wins; where
// no piece matches whole, the first piece that contains `key` anywhere. The
// reading stops at the first piece that matches whole, so a table whose
// first containing line is an exact one is read no further. An empty `key`
// is in every piece and names none whole: the first piece wins, and the
// table is read no further. With
// `clean_ends`, each piece goes through LIB_Clean_End_Character before it is
// searched, and `piece` holds it as cleaned.
// kNone: no piece holds `key`; kNoTable: the table cannot be opened and
// "open file error " and a line feed went to standard output. In both cases
// `piece` holds nothing to read.
//
//   find_line(path, "Volume_1", false, Whole::kName, piece);
//   // "Volume_10 = HD_b2", "Volume_1 = HD_a2": piece is the second line
Found find_line(const char *table, std::string_view key, bool clean_ends,
                Whole whole, char (&piece)[kLineSize]);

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

// The helpers of storage_helpers.h over the share table at `table`:
// volume_count is Get_Volume_Count, lookup is Lookup_Share, translate is
// Translate_Share_Path, each with the contract written there.
int volume_count(const char *table);
void lookup(const char *table, const char *share_path, char *result, int mode);
void translate(const char *table, const char *path, char *result,
               int direction);

}  // namespace share_table

#endif
