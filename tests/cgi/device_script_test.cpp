// Run_Device_Script in-process: what the command reads, and what the
// process has left of its standard input and descriptors once it ran.
#include "device_script.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using testing_support::open_fd_count;
using testing_support::read_file;
using testing_support::TempDir;

enum class Input { kPipe, kClosed, kTerminal };

TEST(DeviceScript, LeavesStandardInputAsItFoundIt) {
  TempDir dir;
  // cat reads the command's standard input to its end: empty, and no error.
  const std::string command =
      "cat > '" + dir / "read" + "'; echo $? > '" + dir / "status" + "'";
  const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  for (const Input input : {Input::kPipe, Input::kClosed, Input::kTerminal}) {
    SCOPED_TRACE(static_cast<int>(input));
    ::remove((dir / "read").c_str());
    int body[2] = {-1, -1};
    switch (input) {
      case Input::kPipe:
        ASSERT_EQ(::pipe(body), 0);
        ASSERT_EQ(::write(body[1], "body", 4), 4);
        if (body[0] != STDIN_FILENO) {
          ASSERT_EQ(::dup2(body[0], STDIN_FILENO), STDIN_FILENO);
          ::close(body[0]);
        }
        break;
      case Input::kClosed:
        ::close(STDIN_FILENO);
        break;
      case Input::kTerminal: {
        // Standard input may be closed from the case before: the lowest
        // number is 0.
        const int side = ::open(::ptsname(terminal), O_RDONLY | O_NOCTTY);
        ASSERT_GE(side, 0);
        if (side != STDIN_FILENO) {
          ASSERT_EQ(::dup2(side, STDIN_FILENO), STDIN_FILENO);
          ::close(side);
        }
        break;
      }
    }
    const int fds = open_fd_count();

    EXPECT_TRUE(Run_Device_Script(command.c_str()));
    EXPECT_EQ(read_file(dir / "read"), "");
    EXPECT_EQ(read_file(dir / "status"), "0\n");
    // Nothing it set aside is left open: not the body, not /dev/null.
    EXPECT_EQ(open_fd_count(), fds);
    switch (input) {
      case Input::kPipe: {
        // The body is still there, unread, for the CGI library's drain.
        char got[8] = {};
        EXPECT_EQ(::read(STDIN_FILENO, got, sizeof got), 4);
        EXPECT_EQ(std::string(got), "body");
        ::close(body[1]);
        break;
      }
      case Input::kClosed:
        EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        break;
      case Input::kTerminal:
        EXPECT_EQ(::isatty(STDIN_FILENO), 1);
        break;
    }
  }
  ::close(terminal);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
