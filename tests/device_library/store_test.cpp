// The stand-in device library over its store, hostile entries included.
#include "device_lib.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testing_support::open_fd_count;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// How a store entry is made: a file with the text, or something else.
enum class Entry { kNone, kFile, kFolder, kFifoNoWriter, kFifoWithNumber };

TEST(DeviceStore, ReadsOnlyWholeDecimalInts) {
  TempDir dir;
  ::setenv("DEVICE_STORE_DIR", dir.path().c_str(), 1);
  const std::string entry = dir / "ipc_13_1";
  const struct {
    const char *what;
    Entry kind;
    const char *content;
    bool stored;
    int value;
  } cases[] = {
      {"number", Entry::kFile, "5\n", true, 5},
      {"INT_MIN, CR LF", Entry::kFile, "-2147483648\r\n", true, -2147483648},
      {"blanks around", Entry::kFile, " 12 ", true, 12},
      {"missing", Entry::kNone, "", false, 0},
      {"empty", Entry::kFile, "", false, 0},
      {"trailing letters", Entry::kFile, "12abc", false, 0},
      {"hex", Entry::kFile, "0x10", false, 0},
      {"past INT_MAX", Entry::kFile, "2147483648", false, 0},
      {"two numbers", Entry::kFile, "1 2", false, 0},
      // Neither a folder nor a FIFO is read, and nothing waits on them.
      {"a folder", Entry::kFolder, "", false, 0},
      {"a FIFO without a writer", Entry::kFifoNoWriter, "", false, 0},
      {"a FIFO holding a number", Entry::kFifoWithNumber, "5\n", false, 0},
  };
  const int fds = open_fd_count();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ::remove(entry.c_str());
    int writer = -1;
    switch (c.kind) {
      case Entry::kNone:
        break;
      case Entry::kFile:
        write_file(entry, c.content);
        break;
      case Entry::kFolder:
        ::mkdir(entry.c_str(), 0755);
        break;
      case Entry::kFifoNoWriter:
      case Entry::kFifoWithNumber:
        ::mkfifo(entry.c_str(), 0644);
        if (c.kind == Entry::kFifoNoWriter) break;
        // Read and write, so the open does not wait for a reader.
        writer = ::open(entry.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, c.content, std::strlen(c.content)), 2);
        break;
    }
    int value = 777;
    EXPECT_EQ(LIB_Get_IPC_int(13, 1, &value), c.stored ? 0 : -1);
    EXPECT_EQ(value, c.stored ? c.value : 777);
    if (writer >= 0) ::close(writer);
  }
  ::remove(entry.c_str());

  write_file(dir / "dev_channel", "9999");
  EXPECT_EQ(LIB_Get_DEV_Channel(), 9999);
  write_file(dir / "dev_channel", "junk");
  EXPECT_EQ(LIB_Get_DEV_Channel(), 0);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(DeviceStore, TracesEachCallWhenAskedTo) {
  TempDir dir;
  ::setenv("DEVICE_STORE_DIR", dir.path().c_str(), 1);
  int value = 0;
  char line[] = "x\n";
  // No trace file: nothing is traced, and none is made.
  (void)LIB_Get_IPC_int(13, 1, &value);
  EXPECT_FALSE(testing_support::file_exists(dir / "calls"));

  write_file(dir / "calls", "");
  (void)LIB_Get_IPC_int(13, 1, &value);
  (void)LIB_Get_DEV_Channel();
  (void)LIB_Clean_End_Character(line);
  (void)LIB_Get_IPC_int(-2147483647 - 1, 2147483647, &value);
  EXPECT_EQ(read_file(dir / "calls"),
            "LIB_Get_IPC_int 13 1\n"
            "LIB_Get_DEV_Channel\n"
            "LIB_Clean_End_Character\n"
            "LIB_Get_IPC_int -2147483648 2147483647\n");

  // Many traced calls leave no descriptor behind.
  const int fds = open_fd_count();
  for (int i = 0; i < 2000; ++i) (void)LIB_Get_DEV_Channel();
  EXPECT_EQ(open_fd_count(), fds);
}

// The store's default folder is this build's own (DEVICE_STORE_DEFAULT_DIR),
// so that no other suite on the machine shares it.
TEST(DeviceStore, UnsetOrEmptyFolderMeansTheDefault) {
  const std::string dflt = DEVICE_STORE_DEFAULT_DIR;
  ::mkdir(dflt.c_str(), 0755);
  write_file(dflt + "/ipc_13_1", "31\n");
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty)
      ::setenv("DEVICE_STORE_DIR", "", 1);
    else
      ::unsetenv("DEVICE_STORE_DIR");
    int value = 0;
    EXPECT_EQ(LIB_Get_IPC_int(13, 1, &value), 0);
    EXPECT_EQ(value, 31);
  }
  ::remove((dflt + "/ipc_13_1").c_str());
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
    SCOPED_TRACE(c.line);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%s", c.line.c_str());
    LIB_Clean_End_Character(buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
  }
}

}  // namespace
