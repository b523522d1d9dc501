// Scsi_To_Disk_Name under every channel code of the stand-in device library.
#include "storage_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Checks which disk name Scsi_To_Disk_Name writes over a device name in place, and whether it
// consults the device library to do so. Each test gets its own folder, published through
// DEVICE_STORE_DIR, where "dev_channel" holds the code to answer with and "calls" logs library
// calls. convert() stores the code, runs the helper and returns the buffer for the tests to
// compare.
class DiskNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DEVICE_STORE_DIR", dir_.path().c_str(), 1);
    write_file(dir_ / "calls", "");
  }
  // Runs the helper under `code` on "<name>\0XYZ"; returns the whole buffer.
  std::string convert(const std::string &code, const std::string &name) {
    write_file(dir_ / "dev_channel", code);
    char buffer[32];
    // The 'Z' fill makes any byte written past the result visible.
    std::memset(buffer, 'Z', sizeof buffer);
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    Scsi_To_Disk_Name(buffer);
    // The explicit size keeps embedded NULs; comparisons through c_str() still stop at the first
    // one.
    return std::string(buffer, sizeof buffer);
  }
  std::string calls() { return read_file(dir_ / "calls"); }
  TempDir dir_;
};

TEST_F(DiskNameTest, MapsByChannelCode) {
  // Rows: the device's channel populations; columns scsi0, scsi1, and
  // three other names holding "scsi".
  const struct {
    const char *code;
    const char *disk[5];
  } cases[] = {
      {"1", {"sda", "null", "null", "null", "null"}},
      {"2", {"null", "sdb", "null", "null", "null"}},
      {"3", {"null", "sda", "null", "null", "null"}},
      {"4", {"sdb", "null", "null", "null", "null"}},
      {"5", {"sda", "sdb", "sdb", "sdb", "sdb"}},
      {"6", {"sdb", "sda", "sdb", "sdb", "sdb"}},
      {"0", {"null", "null", "null", "null", "null"}},
      {"7", {"null", "null", "null", "null", "null"}},
      {"-1", {"null", "null", "null", "null", "null"}},
      {"garbage", {"null", "null", "null", "null", "null"}},
  };
  // Same order as the disk columns. "host-scsi0" contains "scsi0" yet follows the last column:
  // code 1 gives "null", not "sda".
  const char *const names[] = {"scsi0", "scsi1", "scsi2", "scsi", "host-scsi0"};
  for (const auto &c : cases) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string("code ") + c.code + ", " + names[i]);
      // Emptied for each name, so the check below proves exactly one library call per conversion.
      write_file(dir_ / "calls", "");
      const std::string out = convert(c.code, names[i]);
      EXPECT_STREQ(out.c_str(), c.disk[i]);
      EXPECT_EQ(calls(), "LIB_Get_DEV_Channel\n");
    }
  }
}

TEST_F(DiskNameTest, NamesWithoutScsiNeverAskTheLibrary) {
  for (const std::string name : {"sda", "SCSI0", "", "scs i0", "Scsi1"}) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(convert("1", name).c_str(), "null");
  }
  // The log is not cleared between names, so one call for any of them would fail this.
  EXPECT_EQ(calls(), "");
}

TEST_F(DiskNameTest, WritesOnlyTheResultBytes) {
  // "scsi0\0ZZ..." becomes "sda\0" then the old "0" and NUL.
  const std::string out = convert("1", "scsi0");
  // The literal is split because "\00" would read as a single octal escape.
  EXPECT_EQ(out.substr(0, 7), std::string("sda\0"
                                          "0\0Z",
                                          7));
  const std::string null_out = convert("2", "scsi0");
  // "null" and its NUL cover bytes 0 to 4, including the old '0'; byte 5 is the old NUL.
  EXPECT_EQ(null_out.substr(0, 7), std::string("null\0\0Z", 7));
}

}  // namespace
