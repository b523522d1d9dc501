// Count_Process_By_Name over the real /proc, with child processes of known
// names, and over made-up process folders for the odd status files.
#include "system_internal.h"
#include "test_support.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <string>
#include <vector>

namespace {

using testing_support::open_fd_count;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Children that sleep under the names given, until the object goes away.
class Children {
 public:
  explicit Children(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
      int ready[2];
      if (::pipe(ready) != 0) continue;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        for (;;) ::pause();
      }
      // The name is set once the child has closed its end of the pipe.
      ::close(ready[1]);
      char byte;
      (void)!::read(ready[0], &byte, 1);
      ::close(ready[0]);
      pids_.push_back(pid);
    }
  }
  ~Children() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// A process name of this run's own, so that a suite running beside this
// one on the machine counts none of our children: "p<pid>" and `suffix`.
std::string own_name(const std::string &suffix) {
  return "p" + std::to_string(::getpid()) + suffix;
}

TEST(CountProcessByName, CountsChildrenByTheirExactName) {
  const std::string one = own_name("_one");
  const std::string two = own_name("_two");
  const std::string spaced = own_name(" sp ace");
  const std::string sixteen = own_name("_sixteen_chars");
  ASSERT_GE(sixteen.size(), 16u);
  const Children children({one, one, one, two, spaced, sixteen});
  const int fds = open_fd_count();
  const struct {
    std::string name;
    int count;
  } cases[] = {
      {one, 3},
      {two, 1},
      {one.substr(0, one.size() - 1), 0},
      {own_name("_ONE"), 0},
      {one + " ", 0},
      // The name up to its first blank.
      {own_name(""), 1},
      {spaced, 0},
      // Linux keeps the first 15 characters of a name.
      {sixteen, 0},
      {sixteen.substr(0, 15), 1},
      {"", 0},
      {"no-such-process-name", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count_Process_By_Name(c.name.c_str()), c.count);
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(CountProcessByName, ProcessesEndingDuringTheWalkAreSkipped) {
  const std::string stable = own_name("_stable");
  const Children children({stable, stable, stable});
  // A child that keeps starting and ending short-lived processes.
  const pid_t churner = ::fork();
  if (churner == 0) {
    ::prctl(PR_SET_NAME, own_name("_churn").c_str(), 0, 0, 0);
    for (;;) {
      const pid_t p = ::fork();
      if (p == 0) ::_exit(0);
      if (p > 0) ::waitpid(p, nullptr, 0);
    }
  }
  const int fds = open_fd_count();
  testing::internal::CaptureStdout();
  int wrong = 0;
  for (int i = 0; i < 300; ++i)
    wrong += Count_Process_By_Name(stable.c_str()) != 3;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ::kill(churner, SIGKILL);
  ::waitpid(churner, nullptr, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(CountProcessByName, CountsTheCallerToo) {
  std::string self = read_file("/proc/self/comm");
  self.erase(self.find('\n'));
  EXPECT_GE(Count_Process_By_Name(self.c_str()), 1);
}

TEST(CountProcessByName, SkipsEntriesThatAreNoProcess) {
  // The count's path buffer is sized for /proc's: the fixture's paths are
  // as short, whatever TMPDIR is.
  TempDir proc("/tmp");
  const auto process = [&](const std::string &pid, const std::string &status) {
    ::mkdir((proc / pid).c_str(), 0755);
    write_file(proc / (pid + "/status"), status);
  };
  const std::string long_name(200, 'n');
  process("1", "Name:\tfoo\nUmask:\t0022\n");
  process("2", "Name:   foo\n");
  process("3", "State:\tR\nName:\tfoo\n");
  process("4", "");
  process("5", "Name:\tfoo bar\n");
  process("6", "Name:\t" + long_name + "\n");
  process("7", "Name:\t\nfoo\n");
  process("8", "Name:\tfoo");
  process("9x", "Name:\tfoo\n");
  process("x9", "Name:\tfoo\n");
  process("99999999999999999999", "Name:\tfoo\n");
  process(".hidden", "Name:\tfoo\n");
  ::mkdir((proc / "10").c_str(), 0755);  // ended: no status file
  write_file(proc / "11", "a file, not a folder");

  // 1, 2, 5 (up to its blank) and 8; "9x" reads as process 9, which has
  // no folder here.
  EXPECT_EQ(process_count::count(proc.path().c_str(), "foo"), 4);
  EXPECT_EQ(process_count::count(proc.path().c_str(),
                                 long_name.substr(0, 127).c_str()),
            1);
  EXPECT_EQ(process_count::count(proc.path().c_str(), long_name.c_str()), 0);
  EXPECT_EQ(process_count::count(proc.path().c_str(), ""), 0);
}

TEST(CountProcessByName, UnopenableProcSaysSo) {
  TempDir dir;
  const std::string missing = dir / "proc";
  const int fds = open_fd_count();
  testing::internal::CaptureStdout();
  EXPECT_EQ(process_count::count(missing.c_str(), "init"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't open " + missing);
  // A failed open leaves nothing behind for the next count.
  std::string self = read_file("/proc/self/comm");
  self.erase(self.find('\n'));
  EXPECT_GE(Count_Process_By_Name(self.c_str()), 1);
  EXPECT_EQ(open_fd_count(), fds);
}

}  // namespace
