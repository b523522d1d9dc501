// Get_Volume_Count and Lookup_Share over fixture share tables, through the
// same reading code the helpers run on /etc/shared_name.
#include "share_table.h"
#include "share_fixtures.h"
#include "storage_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using testing_support::open_fd_count;
using testing_support::TempDir;
using testing_support::write_file;

// The result of a lookup, from a buffer prefilled with '#'.
std::string lookup(const std::string &table, const std::string &path,
                   int mode) {
  char result[8192];
  std::memset(result, '#', sizeof result);
  share_table::lookup(table.c_str(), path.c_str(), result, mode);
  return std::string(result, strnlen(result, sizeof result));
}

TEST(GetVolumeCount, CountsPiecesWithBothMarks) {
  TempDir dir;
  // A piece ends at a line feed or after 127 characters.
  const std::string pad(120, 'x');
  const struct {
    std::string table;
    int count;
  } cases[] = {
      {"Volume_1 = HD_a2\nVolume_2 = HD_b2\n", 2},
      {"", 0},
      {"Volume_1 = usb\nshare = HD_a2\n", 0},
      {"HD_a2 = Volume_\n", 1},
      // The marks fall in two pieces of one long line.
      {"Volume_" + pad + "HD_a2\n", 0},
      // Two counted pieces of one line.
      {"Volume_1 = HD_a2" + std::string(111, ' ') + "Volume_2 = HD_b2\n", 2},
      {"Volume_1 = HD_a2", 1},
      // Pieces are 127 characters, not the lookups' 79: marks at 0 and 90.
      {"Volume_1 =" + std::string(80, ' ') + "HD_a2\n", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.table);
    write_file(dir / "t", c.table);
    EXPECT_EQ(share_table::volume_count((dir / "t").c_str()), c.count);
  }
  EXPECT_EQ(share_table::volume_count(kShares.c_str()), 2);
  EXPECT_EQ(share_table::volume_count((dir / "missing").c_str()), 0);
}

TEST(LookupShare, ResolvesThroughTheFirstMatchingLine) {
  const struct {
    std::string table, path;
    std::string mode0, mode1;
  } cases[] = {
      {kShares, "Volume_1", "Volume_1", "/mnt/HD/HD_a2"},
      {kShares, "Volume_1/a/b", "Volume_1/a/b", "/mnt/HD/HD_a2/a/b"},
      {kShares, "Volume_1/", "Volume_1/", "/mnt/HD/HD_a2/"},
      {kShares, "Volume_2/x y/z", "Volume_2/x y/z", "/mnt/HD/HD_b2/x y/z"},
      // The table's spelling wins over the caller's partial name.
      {kShares, "Vol/x", "Volume_1/x", "/mnt/HD/HD_a2/x"},
      {kShares, "HD_b2", "Volume_2", "/mnt/HD/HD_b2"},
      {kShares, "", "Volume_1", "/mnt/HD/HD_a2"},
      {kShares, "/etc/passwd", "Volume_1/etc/passwd",
       "/mnt/HD/HD_a2/etc/passwd"},
      {kShares, "Public/p", "Public /p", "/mnt/HD/HD_c2/p"},
      {kShares, "Media", "Media", "/mnt/HD/HD_d2"},
      // A USB disk's share resolves to its mount root under /mnt/USB/.
      {kShares, "USBDisk1_1/f", "USBDisk1_1/f", "/mnt/USB/usb1/f"},
      {kShares, "USB_Backup", "USB_Backup", "/mnt/USB/backup"},
      {kShares, "volume_1", "null", "null"},
      {kShares, "Nothing/Volume_1", "null", "null"},
      {kEmpty, "Volume_1", "null", "null"},
      // Lines that break the table's format.
      {kOdd, "NoEquals", "null", "null"},
      {kOdd, "HD_b2", "null", "null"},
      {kOdd, "Twotok/a", "Twotok/a", "null"},
      {kOdd, "Volume_3", "Volume_3", "/mnt/HD/HD_c2"},
      // A share name that holds "USB" on a volume: the volume wins.
      {"USB_Media = HD_d2\n", "USB_Media/m", "USB_Media/m", "/mnt/HD/HD_d2/m"},
      // Volume directory names count only behind the "=".
      {"HD_a2 = usb1\n", "HD_a2", "HD_a2", "/mnt/HD/usb1"},
      // A table written with CR LF: the CR is no part of the directory.
      {"USBDisk1 = usb1\r\nVolume_1 = HD_a2\r\n", "USBDisk1/f", "USBDisk1/f",
       "/mnt/USB/usb1/f"},
      // Not share name, "=", share directory: no mount root to give.
      {"USB Disk = usb1\n", "USB/r", "USB Disk/r", "null"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.table + ": " + c.path);
    // A row's table is a fixture's path or, with a line feed, its text.
    std::string table = c.table;
    if (table.find('\n') != std::string::npos) {
      table = dir / "t";
      write_file(table, c.table);
    }
    EXPECT_EQ(lookup(table, c.path, 0), c.mode0);
    EXPECT_EQ(lookup(table, c.path, 1), c.mode1);
    EXPECT_EQ(lookup(table, c.path, 2), "null");
    EXPECT_EQ(lookup(table, c.path, -1), "null");
  }
}

// Shares whose whole name is part of the name of a share listed before
// them: Volume_1 after Volume_10, USBDisk1 after USBDisk10.
const char kNested[] =
    "Volume_10 = HD_b2\n"
    "Volume_1 = HD_a2\n"
    "USBDisk10 = Disk_10\n"
    "USBDisk1 = Disk_1\n"
    "Volume_1 = HD_c2\n";

TEST(LookupShare, AnExactShareNameWinsOverAnEarlierLineHoldingIt) {
  TempDir dir;
  write_file(dir / "t", kNested);
  const struct {
    const char *path, *mode0, *mode1;
  } cases[] = {
      {"Volume_1/a", "Volume_1/a", "/mnt/HD/HD_a2/a"},
      {"Volume_10/a", "Volume_10/a", "/mnt/HD/HD_b2/a"},
      {"USBDisk1/f", "USBDisk1/f", "/mnt/USB/Disk_1/f"},
      {"USBDisk10", "USBDisk10", "/mnt/USB/Disk_10"},
      // No line names the key whole: the first that holds it.
      {"Vol/x", "Volume_10/x", "/mnt/HD/HD_b2/x"},
      {"USBDisk", "USBDisk10", "/mnt/USB/Disk_10"},
      // A share directory is no share name.
      {"Disk_1", "USBDisk10", "/mnt/USB/Disk_10"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lookup(dir / "t", c.path, 0), c.mode0);
    EXPECT_EQ(lookup(dir / "t", c.path, 1), c.mode1);
  }
}

TEST(LookupShare, TablesLargerThanOneReadAreReadToTheEnd) {
  TempDir dir;
  // About 6 KiB of shares before the one wanted.
  std::string table;
  for (int i = 0; i < 300; ++i)
    table += "Share_" + std::to_string(1000 + i) + " = HD_b2\n";
  ASSERT_GT(table.size(), 4096u);
  table += "Volume_2 = HD_c2\nWanted = HD_d2\n";
  write_file(dir / "t", table);
  EXPECT_EQ(lookup(dir / "t", "Wanted/w", 1), "/mnt/HD/HD_d2/w");
  EXPECT_EQ(lookup(dir / "t", "Wanted", 0), "Wanted");
  EXPECT_EQ(share_table::volume_count((dir / "t").c_str()), 1);
  char result[64];
  share_table::translate((dir / "t").c_str(), "Wanted/w", result, 1);
  EXPECT_STREQ(result, "/mnt/HD/HD_d2/w");
  share_table::translate((dir / "t").c_str(), "/mnt/HD/HD_d2/w", result, 0);
  EXPECT_STREQ(result, "Wanted/w");
}

TEST(LookupShare, NullLeavesTheBytesBehindIt) {
  char result[16];
  std::memset(result, '#', sizeof result);
  share_table::lookup(kShares.c_str(), "nothing", result, 0);
  EXPECT_EQ(std::string(result, 8), std::string("null\0###", 8));
}

TEST(LookupShare, LongLinesAndPathsStayInBounds) {
  TempDir dir;
  // A 200-character line is read as pieces of 79; the second piece holds
  // a share line of its own.
  write_file(dir / "t", std::string(79, 'x') + "Long_1 = HD_b2" +
                            std::string(106, 'y') + "\nVolume_1 = HD_a2\n");
  EXPECT_EQ(lookup(dir / "t", "Long_1/a", 0), "Long_1/a");
  EXPECT_EQ(lookup(dir / "t", "Long_1/a", 1), "/mnt/HD/HD_b2/a");
  // The first piece, all "x", has no "=".
  EXPECT_EQ(lookup(dir / "t", "xxx", 1), "null");

  const std::string deep = "Volume_1/" + std::string(5000, 'd');
  EXPECT_EQ(lookup(kShares, deep, 1),
            "/mnt/HD/HD_a2/" + std::string(5000, 'd'));
  EXPECT_EQ(lookup(kShares, std::string(5000, 'V'), 0), "null");
}

TEST(LookupShare, UnreadableTableLeavesTheResultAndSaysSo) {
  TempDir dir;
  ::mkdir((dir / "a-directory").c_str(), 0755);
  ::mkfifo((dir / "a-fifo").c_str(), 0644);
  for (const std::string &table :
       {dir / "missing", dir / "a-directory", dir / "a-fifo"}) {
    SCOPED_TRACE(table);
    char result[16];
    std::memset(result, '#', sizeof result);
    const int fds = open_fd_count();
    testing::internal::CaptureStdout();
    share_table::lookup(table.c_str(), "Volume_1", result, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file error \n");
    EXPECT_EQ(std::string(result, sizeof result), std::string(16, '#'));
    EXPECT_EQ(share_table::volume_count(table.c_str()), 0);
    // Translation reports it the same way.
    std::memset(result, '#', sizeof result);
    testing::internal::CaptureStdout();
    share_table::translate(table.c_str(), "Volume_1", result, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file error \n");
    EXPECT_EQ(std::string(result, sizeof result), std::string(16, '#'));
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST(LookupShare, ReadsTheTableAfreshAtEveryCall) {
  TempDir dir;
  const int fds = open_fd_count();
  write_file(dir / "t", "Volume_1 = HD_a2\n");
  EXPECT_EQ(lookup(dir / "t", "Volume_1", 1), "/mnt/HD/HD_a2");
  write_file(dir / "t", "Volume_1 = HD_d2\n");
  EXPECT_EQ(lookup(dir / "t", "Volume_1", 1), "/mnt/HD/HD_d2");
  // Replaced whole, as a writer of the table renames a new one into place.
  write_file(dir / "new", "Other = HD_c2\nVolume_1 = HD_b2\n");
  ::rename((dir / "new").c_str(), (dir / "t").c_str());
  EXPECT_EQ(lookup(dir / "t", "Volume_1", 1), "/mnt/HD/HD_b2");
  EXPECT_EQ(share_table::volume_count((dir / "t").c_str()), 1);
  // Cut off in the middle of a line.
  write_file(dir / "t", "Volume_1 = HD");
  EXPECT_EQ(lookup(dir / "t", "Volume_1", 0), "Volume_1");
  EXPECT_EQ(lookup(dir / "t", "Volume_1", 1), "/mnt/HD/HD");
  write_file(dir / "t", "Volume_1 ");
  EXPECT_EQ(lookup(dir / "t", "Volume_1", 0), "null");
  write_file(dir / "t", "");
  EXPECT_EQ(lookup(dir / "t", "Volume_1", 1), "null");
  EXPECT_EQ(share_table::volume_count((dir / "t").c_str()), 0);
  EXPECT_EQ(open_fd_count(), fds);
}

// The public helpers read /etc/shared_name, which build machines lack.
TEST(ShareTableFile, PublicHelpersReadTheDeviceTable) {
  struct stat st;
  if (::stat(share_table::kShareTablePath, &st) == 0)
    GTEST_SKIP() << "this machine has a share table of its own";
  char result[16] = "untouched";
  testing::internal::CaptureStdout();
  Lookup_Share("Volume_1", result, 0);
  Translate_Share_Path("Volume_1", result, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "open file error \nopen file error \n");
  EXPECT_STREQ(result, "untouched");
  EXPECT_EQ(Get_Volume_Count(), 0);
}

}  // namespace
