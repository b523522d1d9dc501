// The stand-in device library over its store, hostile entries included.
#include "device_lib.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using testing_support::open_fd_count;
using testing_support::TempDir;
using testing_support::write_file;

TEST(DeviceStore, ReadsOnlyWholeDecimalInts) {
  TempDir dir;
  ::setenv("DEVICE_STORE_DIR", dir.path().c_str(), 1);
  const std::string entry = dir / "ipc_13_1";
  ::mkfifo((dir / "fifo").c_str(), 0644);
  const struct {
    const char *content;  // nullptr: no entry
    bool stored;
    int value;
  } cases[] = {
      {"5\n", true, 5},   {"-2147483648\r\n", true, -2147483648},
      {" 12 ", true, 12}, {nullptr, false, 0},
      {"", false, 0},     {"12abc", false, 0},
      {"0x10", false, 0}, {"2147483648", false, 0},
      {"1 2", false, 0},
  };
  const int fds = open_fd_count();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    ::remove(entry.c_str());
    if (c.content) write_file(entry, c.content);
    int value = 777;
    EXPECT_EQ(LIB_Get_IPC_int(13, 1, &value), c.stored ? 0 : -1);
    EXPECT_EQ(value, c.stored ? c.value : 777);
  }
  // Neither a FIFO nor a folder is read, and nothing waits on them.
  ::remove(entry.c_str());
  ::rename((dir / "fifo").c_str(), entry.c_str());
  int value = 777;
  EXPECT_EQ(LIB_Get_IPC_int(13, 1, &value), -1);
  ::remove(entry.c_str());
  ::mkdir(entry.c_str(), 0755);
  EXPECT_EQ(LIB_Get_IPC_int(13, 1, &value), -1);
  EXPECT_EQ(value, 777);

  write_file(dir / "dev_channel", "9999");
  EXPECT_EQ(LIB_Get_DEV_Channel(), 9999);
  write_file(dir / "dev_channel", "junk");
  EXPECT_EQ(LIB_Get_DEV_Channel(), 0);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(DeviceStore, CleanEndCharacterTrimsOnlyTheEnd) {
  const struct {
    std::string line, expected;
  } cases[] = {
      {"Volume_1 = HD_a2\n", "Volume_1 = HD_a2"},
      {"a\r\n", "a"},
      {"a\n\r\n", "a"},
      {"a\rb\n", "a\rb"},
      {"\n", ""},
      {"", ""},
      {"no end", "no end"},
  };
  for (const auto &c : cases) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%s", c.line.c_str());
    LIB_Clean_End_Character(buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
  }
}

}  // namespace
