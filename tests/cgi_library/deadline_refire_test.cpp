// The body's deadline when SIGALRM comes between the library's test of
// its deadline flag and the read(2) that then waits: that window is a few
// instructions wide, so this program's own read(2), which every read of
// the library calls, holds the first read of a body past the deadline
// before it reads. The writer of the body stays open and sends nothing:
// only a SIGALRM after the deadline can end that read.
//
// Fortified, <unistd.h> defines a read() of its own, inline.
#undef _FORTIFY_SOURCE
#include "cgi_request.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

// While set, the next read(2) waits until then before it reads.
Clock::time_point g_hold_until;
bool g_hold = false;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                            since)
          .count());
}

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t size) {
  if (g_hold) {
    g_hold = false;
    // The deadline's signals end each sleep early: sleep again until the
    // time has come.
    while (Clock::now() < g_hold_until) {
      const timespec tick = {0, 1000L * 1000};
      ::nanosleep(&tick, nullptr);
    }
  }
  return ::syscall(SYS_read, fd, buffer, size);
}

namespace {

TEST(BodyDeadline, AReadBegunAfterTheDeadlineIsEndedByTheNextSignal) {
  int body[2];
  ASSERT_EQ(::pipe(body), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    // Nothing comes: the held read finds nothing to take.
    ::close(body[0]);
    ::pause();
    ::_exit(0);
  }
  ::close(body[1]);
  const auto start = Clock::now();
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::setenv("REQUEST_METHOD", "POST", 1);
    ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    ::setenv("CONTENT_LENGTH", "100", 1);
    ::setenv("QUERY_STRING", "", 1);
    // The deadline is 300 ms away; the first read begins 100 ms after it.
    g_hold_until = Clock::now() + std::chrono::milliseconds(400);
    g_hold = true;
    ::_exit(cgilib::load_request(body[0], 300) ? 1 : 0);
  }
  // A read that nobody ends waits for ever: 5 s is the test's patience.
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(reader, &status, WNOHANG)) == 0 &&
         elapsed_ms(start) < 5000)
    ::usleep(10 * 1000);
  if (done == 0) {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, &status, 0);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(body[0]);
  ASSERT_EQ(done, reader) << "the read begun after the deadline never ended";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the body that never came was taken";
  EXPECT_GE(elapsed_ms(start), 400);
}

}  // namespace
