// Translate_Share_Path over fixture share tables, both directions.
#include "share_fixtures.h"
#include "share_table.h"
#include "storage_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testing_support::open_fd_count;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const char kUntouched[] = "<untouched>";

std::string translate(const std::string &table, const std::string &path,
                      int direction) {
  char result[8192];
  std::memcpy(result, kUntouched, sizeof kUntouched);
  share_table::translate(table.c_str(), path.c_str(), result, direction);
  return result;
}

TEST(TranslateSharePath, MountPathToSharePath) {
  const struct {
    std::string table, path, share;
  } cases[] = {
      {kShares, "/mnt/HD/HD_a2", "Volume_1"},
      {kShares, "/mnt/HD/HD_a2/a/b", "Volume_1/a/b"},
      {kShares, "/mnt/HD/HD_a2/", "Volume_1/"},
      {kShares, "/mnt/HD/HD_b2/x y", "Volume_2/x y"},
      {kShares, "/mnt/HD/", "Volume_1/"},
      {kShares, "/mnt/HD/HD_c2/p", "Public/p"},
      // "USB" past the mount prefix is a folder of the volume.
      {kShares, "/mnt/HD/HD_a2/USB", "Volume_1/USB"},
      {kShares, "/mnt/HD/HD_a2x/USB", "Volume_1//USB"},
      {kShares, "/mnt/USB/usb1", "USBDisk1_1"},
      {kShares, "/mnt/USB/usb1/a", "USBDisk1_1/a"},
      {kShares, "/mnt/USB/usb1/", "USBDisk1_1/"},
      // Not "USBDisk": its root is taken under /mnt/HD/, so never equal.
      {kShares, "/mnt/USB/backup", "USB_Backup/"},
      {kShares, "/mnt/HD/HD_e2", "null"},
      {kShares, "/mnt/USB/nothing/a", "null"},
      // No key behind /mnt/USB/.
      {kShares, "/mnt/USB/", "null"},
      {kShares, "/mnt/USB///", "null"},
      {kOdd, "/mnt/HD/HD_a2", "null"},
      {kOdd, "/mnt/HD/HD_b2", "null"},
      {kOdd, "/mnt/HD/HD_c2/q", "Volume_3/q"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.table + ": " + c.path);
    EXPECT_EQ(translate(c.table, c.path, 0), c.share);
  }
}

TEST(TranslateSharePath, SharePathToMountPath) {
  const struct {
    std::string table, path, mount;
  } cases[] = {
      {kShares, "Volume_1", "/mnt/HD/HD_a2"},
      {kShares, "Volume_1/a/b", "/mnt/HD/HD_a2/a/b"},
      {kShares, "Volume_1/", "/mnt/HD/HD_a2/"},
      {kShares, "Media/m", "/mnt/HD/HD_d2/m"},
      {kShares, "USBDisk1_1", "/mnt/USB/usb1"},
      {kShares, "USBDisk1_1/a", "/mnt/USB/usb1/a"},
      {kShares, "USB_Backup/x", "/mnt/USB/backup/x"},
      {kShares, "Nothing", "null"},
      {kShares, "///", "null"},
      {kOdd, "Twotok", "/mnt/HD/"},
      {kOdd, "NoEquals", "null"},
      // The rest is what follows the key in the path itself.
      {kShares, "Vol/x", "/mnt/HD/HD_a2/x"},
      {kShares, "Vol/abcdefghij", "/mnt/HD/HD_a2/abcdefghij"},
      {kShares, "Vol", "/mnt/HD/HD_a2/"},
      {kShares, "/Volume_1/a", "/mnt/HD/HD_a2/a"},
      {kShares, "//Volume_2//b", "/mnt/HD/HD_b2//b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.table + ": " + c.path);
    EXPECT_EQ(translate(c.table, c.path, 1), c.mount);
  }
}

// Shares whose whole name or directory is part of that of a share listed
// before them; a share named USB_a, whose key a reader that took "USB"
// anywhere for a USB disk's path would cut to "SB_a", which SB_archive holds.
const char kNested[] =
    "Volume_10 = HD_b2\n"
    "Volume_1 = HD_a2\n"
    "USBDisk10 = Disk_10\n"
    "USBDisk1 = Disk_1\n"
    "Backup = Disk_1x\n"
    "SB_archive = HD_c2\n"
    "USB_a = HD_d2\n";

TEST(TranslateSharePath, AnExactNameOrDirectoryWinsOverAnEarlierLine) {
  TempDir dir;
  write_file(dir / "t", kNested);
  const struct {
    const char *path;
    int direction;
    const char *expected;
  } cases[] = {
      {"Volume_1/a", 1, "/mnt/HD/HD_a2/a"},
      {"Volume_1", 1, "/mnt/HD/HD_a2"},
      {"Volume_10/a", 1, "/mnt/HD/HD_b2/a"},
      {"USBDisk1/f", 1, "/mnt/USB/Disk_1/f"},
      {"USBDisk10/f", 1, "/mnt/USB/Disk_10/f"},
      {"/mnt/USB/Disk_1/f", 0, "USBDisk1/f"},
      {"/mnt/USB/Disk_1", 0, "USBDisk1"},
      {"/mnt/USB/Disk_10", 0, "USBDisk10"},
      // Direction 0 goes by the directory, direction 1 by the name.
      {"/mnt/USB/USBDisk1", 0, "USBDisk10/"},
      {"Disk_1/g", 1, "/mnt/USB/Disk_10/g"},
      // No line names the key whole: the first that holds it.
      {"Vol/x", 1, "/mnt/HD/HD_b2/x"},
      {"/mnt/USB/Disk", 0, "USBDisk10/"},
      // Under /mnt/HD/ the key is the 5 characters behind it, "USB" or not.
      {"/mnt/HD/USB_a/x", 0, "USB_a/x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(translate(dir / "t", c.path, c.direction), c.expected);
  }
}

// LIB_Clean_End_Character takes every line read, before it is searched:
// the stand-in's trace counts them.
TEST(TranslateSharePath, EachLineReadGoesThroughTheDeviceLibrary) {
  TempDir dir;
  ::setenv("DEVICE_STORE_DIR", dir.path().c_str(), 1);
  write_file(dir / "t", kNested);
  const struct {
    const char *path;
    int direction;
    int lines;
  } cases[] = {
      // Read up to the line that names the key whole.
      {"Volume_10", 1, 1},
      {"Volume_1", 1, 2},
      {"/mnt/USB/Disk_1", 0, 4},
      // The empty key is in the first line, and no line names it whole.
      {"/mnt/HD/", 0, 1},
      // Read to the end for want of one.
      {"Vol", 1, 7},
      {"Nothing", 1, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    write_file(dir / "calls", "");
    translate(dir / "t", c.path, c.direction);
    std::string expected;
    for (int i = 0; i < c.lines; ++i) expected += "LIB_Clean_End_Character\n";
    EXPECT_EQ(read_file(dir / "calls"), expected);
  }
  // The lookups of Lookup_Share take the lines as read.
  write_file(dir / "calls", "");
  char result[64];
  share_table::lookup((dir / "t").c_str(), "Nothing", result, 0);
  EXPECT_EQ(read_file(dir / "calls"), "");
  ::unsetenv("DEVICE_STORE_DIR");
}

TEST(TranslateSharePath, BothDirectionsAreInverseForWellFormedPaths) {
  for (const std::string share :
       {"Volume_1", "Volume_2/a", "Public/p q", "USBDisk1_1/f/g", "Media/"}) {
    SCOPED_TRACE(share);
    EXPECT_EQ(translate(kShares, translate(kShares, share, 1), 0), share);
  }
}

TEST(TranslateSharePath, OddCallsWriteNullOrNothing) {
  EXPECT_EQ(translate(kShares, "", 0), kUntouched);
  EXPECT_EQ(translate(kShares, "", 1), kUntouched);
  EXPECT_EQ(translate(kShares, "Volume_1", 2), "null");
  EXPECT_EQ(translate(kShares, "Volume_1", -1), "null");
  // Paths far past 4100 characters, and rests past 512.
  const std::string deep(6000, 'd');
  EXPECT_EQ(translate(kShares, "Volume_1/" + deep, 1), "/mnt/HD/HD_a2/" + deep);
  EXPECT_EQ(translate(kShares, "/mnt/USB/usb1/" + deep, 0),
            "USBDisk1_1/" + deep);
  EXPECT_EQ(translate(kShares, "/mnt/USB/" + deep, 0), "null");
  EXPECT_EQ(translate(kShares, std::string(5000, '/'), 1), "null");
}

TEST(TranslateSharePath, UnreadableOrChangingTable) {
  TempDir dir;
  const int fds = open_fd_count();
  testing::internal::CaptureStdout();
  EXPECT_EQ(translate(dir / "missing", "Volume_1", 1), kUntouched);
  EXPECT_EQ(translate(dir.path(), "/mnt/HD/HD_a2", 0), kUntouched);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "open file error \nopen file error \n");
  // An empty path never reaches the table.
  testing::internal::CaptureStdout();
  EXPECT_EQ(translate(dir / "missing", "", 1), kUntouched);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  write_file(dir / "t", "Volume_1 = HD_a2\r\n");
  EXPECT_EQ(translate(dir / "t", "Volume_1/a", 1), "/mnt/HD/HD_a2/a");
  write_file(dir / "t", "Volume_1 = HD_b2\n");
  EXPECT_EQ(translate(dir / "t", "Volume_1/a", 1), "/mnt/HD/HD_b2/a");
  EXPECT_EQ(open_fd_count(), fds);
}

}  // namespace
