// The stand-in device library over its store, hostile entries included.
#include "device_lib.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
enum class Entry {
  kNone,
  kFile,
  kFolder,
  kFifoNoWriter,
  kFifoWithNumber,
  kLinkToNumber,  // a symbolic link to a file holding the content
  kDanglingLink,
  kHardLink,  // a second name of a file holding the content
  kOthers,    // a file holding the content, of another user's
};

// Other users, whom only root can give a file: nobody, and daemon.
constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

TEST(DeviceStore, ReadsOnlyWholeDecimalInts) {
  TempDir dir;
  ::setenv("DEVICE_STORE_DIR", dir.path().c_str(), 1);
  const std::string entry = dir / "ipc_13_1";
  const struct {
    const char *what;
    Entry kind;
    std::string content;
    bool stored;
    int value;
  } cases[] = {
      {"number", Entry::kFile, "5\n", true, 5},
      {"INT_MIN, CR LF", Entry::kFile, "-2147483648\r\n", true, -2147483648},
      {"INT_MAX, blanks and line ends", Entry::kFile, "2147483647 \t\r\n", true,
       2147483647},
      {"minus zero", Entry::kFile, "-0", true, 0},
      {"ten digits, zeros first", Entry::kFile, "0000000007", true, 7},
      {"missing", Entry::kNone, "", false, 0},
      {"empty", Entry::kFile, "", false, 0},
      {"a minus alone", Entry::kFile, "-\n", false, 0},
      {"a blank first", Entry::kFile, " 12", false, 0},
      {"a plus", Entry::kFile, "+5", false, 0},
      {"a blank and a plus", Entry::kFile, " +5", false, 0},
      {"a NUL behind", Entry::kFile, std::string("5\0junk", 6), false, 0},
      {"a NUL between blanks", Entry::kFile, std::string("5 \0", 3), false, 0},
      {"trailing letters", Entry::kFile, "12abc", false, 0},
      {"hex", Entry::kFile, "0x10", false, 0},
      {"past INT_MAX", Entry::kFile, "2147483648", false, 0},
      {"past INT_MIN", Entry::kFile, "-2147483649", false, 0},
      {"eleven digits, zeros first", Entry::kFile, "00000000007", false, 0},
      {"two numbers", Entry::kFile, "1 2", false, 0},
      // Read whole, however the reads come: 63 bytes are an entry, 64 are
      // more than any int of 32 bits with its blanks.
      {"63 bytes", Entry::kFile, "7" + std::string(62, ' '), true, 7},
      {"64 bytes", Entry::kFile, "7" + std::string(63, ' '), false, 0},
      {"62 zeros and 7", Entry::kFile, std::string(62, '0') + "7", false, 0},
      {"1000 bytes", Entry::kFile, std::string(1000, '1'), false, 0},
      // A link is no entry, wherever it points.
      {"a link to a number", Entry::kLinkToNumber, "5\n", false, 0},
      {"a dangling link", Entry::kDanglingLink, "", false, 0},
      {"a hard link to a number", Entry::kHardLink, "5\n", false, 0},
      {"another user's number", Entry::kOthers, "5\n", false, 0},
      // Neither a folder nor a FIFO is read, and nothing waits on them.
      {"a folder", Entry::kFolder, "", false, 0},
      {"a FIFO without a writer", Entry::kFifoNoWriter, "", false, 0},
      {"a FIFO holding a number", Entry::kFifoWithNumber, "5\n", false, 0},
  };
  const int fds = open_fd_count();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ::remove(entry.c_str());
    ::remove((dir / "elsewhere").c_str());
    int writer = -1;
    switch (c.kind) {
      case Entry::kNone:
        break;
      case Entry::kFile:
        write_file(entry, c.content);
        break;
      case Entry::kLinkToNumber:
        write_file(dir / "elsewhere", c.content);
        ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), entry.c_str()), 0);
        break;
      case Entry::kDanglingLink:
        ASSERT_EQ(::symlink((dir / "nowhere").c_str(), entry.c_str()), 0);
        break;
      case Entry::kHardLink:
        write_file(dir / "elsewhere", c.content);
        ASSERT_EQ(::link((dir / "elsewhere").c_str(), entry.c_str()), 0);
        break;
      case Entry::kOthers:
        if (::geteuid() != 0) continue;
        write_file(entry, c.content);
        ASSERT_EQ(::chown(entry.c_str(), kNobody, kNobody), 0);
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
        ASSERT_EQ(::write(writer, c.content.data(), c.content.size()), 2);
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

  // A trace that is a link is not written, neither to its file nor anew.
  write_file(dir / "victim", "keep\n");
  ::remove((dir / "calls").c_str());
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "calls").c_str()), 0);
  (void)LIB_Get_IPC_int(13, 1, &value);
  (void)LIB_Get_DEV_Channel();
  EXPECT_EQ(read_file(dir / "victim"), "keep\n");
  ::remove((dir / "calls").c_str());
  ASSERT_EQ(::symlink((dir / "new-trace").c_str(), (dir / "calls").c_str()), 0);
  (void)LIB_Get_DEV_Channel();
  EXPECT_FALSE(testing_support::file_exists(dir / "new-trace"));

  // Nor is a second name of another file.
  ::remove((dir / "calls").c_str());
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "calls").c_str()), 0);
  (void)LIB_Get_DEV_Channel();
  EXPECT_EQ(read_file(dir / "victim"), "keep\n");

  // Nor a FIFO, though a reader waits on it.
  ::remove((dir / "calls").c_str());
  ASSERT_EQ(::mkfifo((dir / "calls").c_str(), 0644), 0);
  const int reader = ::open((dir / "calls").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  (void)LIB_Get_DEV_Channel();
  char got[64];
  EXPECT_LE(::read(reader, got, sizeof got), 0);
  ::close(reader);

  // Nor another user's trace.
  if (::geteuid() == 0) {
    ::remove((dir / "calls").c_str());
    write_file(dir / "calls", "");
    ASSERT_EQ(::chown((dir / "calls").c_str(), kNobody, kNobody), 0);
    (void)LIB_Get_DEV_Channel();
    EXPECT_EQ(read_file(dir / "calls"), "");
  }
}

// The store trusts only its owner, the program's effective user (or
// root): a folder that group or others could write, or another user's, is
// not read at all, and leaves no descriptor open. A process whose real and
// effective users differ (a set-user-ID program) reads its effective
// user's folder, not its real user's.
TEST(DeviceStore, AFolderOthersCouldWriteIsNotRead) {
  TempDir dir;
  // Another user must reach the folder inside.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string store = dir / "store";
  ::mkdir(store.c_str(), 0755);
  ::setenv("DEVICE_STORE_DIR", store.c_str(), 1);
  write_file(store + "/ipc_13_1", "5\n");
  enum class Owner { kSelf, kNobody, kEffective, kReal };
  const struct {
    const char *what;
    mode_t mode;
    Owner owner;
    bool read;
  } cases[] = {
      {"0755", 0755, Owner::kSelf, true},
      {"0700", 0700, Owner::kSelf, true},
      {"0775, the group may write", 0775, Owner::kSelf, false},
      {"0757, others may write", 0757, Owner::kSelf, false},
      {"1777, everybody's", 01777, Owner::kSelf, false},
      {"another user's, 0755", 0755, Owner::kNobody, false},
      {"the effective user's, real user nobody", 0755, Owner::kEffective, true},
      {"the real user's, effective user daemon", 0755, Owner::kReal, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const bool others = c.owner != Owner::kSelf;
    if (others && ::geteuid() != 0) continue;
    const uid_t owner = c.owner == Owner::kSelf        ? ::geteuid()
                        : c.owner == Owner::kEffective ? kDaemon
                                                       : kNobody;
    ASSERT_EQ(::chown(store.c_str(), owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(store.c_str(), c.mode), 0);
    if (c.owner == Owner::kEffective || c.owner == Owner::kReal) {
      // A child whose real user is nobody and effective user daemon; it
      // says what it read by its exit status.
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setresuid(kNobody, kDaemon, kDaemon) != 0) ::_exit(99);
        int value = 77;
        ::_exit(LIB_Get_IPC_int(13, 1, &value) == 0 ? value : value + 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.read ? 5 : 78);
      continue;
    }
    const int fds = open_fd_count();
    int value = 777;
    EXPECT_EQ(LIB_Get_IPC_int(13, 1, &value), c.read ? 0 : -1);
    EXPECT_EQ(value, c.read ? 5 : 777);
    EXPECT_EQ(open_fd_count(), fds);
  }
  ASSERT_EQ(::chown(store.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
}

// The way README gives to set a state while the server runs: a whole file
// renamed into place. A reader at any moment sees the old value or the new,
// never none.
TEST(DeviceStore, StateRenamedIntoPlaceIsNeverSeenMissing) {
  TempDir dir;
  ::setenv("DEVICE_STORE_DIR", dir.path().c_str(), 1);
  write_file(dir / "ipc_13_1", "5\n");
  const std::string writer =
      "cd '" + dir.path() +
      "' && while [ ! -e stop ]; do "
      "for v in 5 7; do echo $v > .new && mv .new ipc_13_1; done; done";
  FILE *loop = ::popen(writer.c_str(), "w");
  ASSERT_NE(loop, nullptr);
  int missing = 0, other = 0, fives = 0, sevens = 0;
  for (int i = 0; i < 20000; ++i) {
    int value = 0;
    if (LIB_Get_IPC_int(13, 1, &value) != 0)
      ++missing;
    else if (value == 5)
      ++fives;
    else if (value == 7)
      ++sevens;
    else
      ++other;
  }
  write_file(dir / "stop", "");
  ::pclose(loop);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(other, 0);
  // The writer did run while the readers read.
  EXPECT_GT(fives, 0);
  EXPECT_GT(sevens, 0);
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
