/*
 * Starts a command in a child process, feeds it a body and gathers its output, wait status and
 * running time. The child sets up descriptors 0 to 2 before execve replaces it, while the parent
 * alternates between feeding the pipe and polling for the exit. Output goes to files in a
 * temporary folder, which are read back before the folder is removed on return.
 */
#include "run_program.h"

#include "test_support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace testing_support {

std::vector<std::string> program_command(const char *built_in) {
  std::vector<std::string> argv;
  const char *command = std::getenv("CGI_PROGRAM");
  // Splitting knows no quoting, so a path containing a blank becomes two arguments.
  std::istringstream words(command ? command : built_in);
  for (std::string w; words >> w;) argv.push_back(w);
  return argv;
}

Outcome run_program(const std::vector<std::string> &command,
                    const std::vector<std::string> &env,
                    const std::string &body, const RunOptions &options) {
  TempDir dir;
  const std::string out_path = dir / "out";
  const std::string err_path = dir / "err";
  int in[2];
  int gone[2];
  if (::pipe(in) != 0 || ::pipe(gone) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.stdin_closed) {
      ::close(0);
    } else if (options.stdin_path.empty()) {
      ::dup2(in[0], 0);
    } else {
      const int fd = ::open(options.stdin_path.c_str(), O_RDONLY);
      ::dup2(fd, 0);
      ::close(fd);
    }
    // With descriptor 0 closed, open returns 0 here; the dup2 and close that follow leave it
    // closed again.
    const int err =
        ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(err);
    switch (options.output) {
      case Output::kFile: {
        const int out =
            ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::close(out);
        break;
      }
      case Output::kClosed:
        ::close(1);
        break;
      case Output::kGonePipe:
        ::dup2(gone[1], 1);
        break;
    }
    ::close(in[0]);
    ::close(in[1]);
    ::close(gone[0]);
    ::close(gone[1]);
    // As a server starts it: default signal handling, nothing blocked, and
    // no descriptor but the three standard ones (the test runner's own
    // stay behind).
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // The blocked mask survives execve, and so do ignored signals, such as the SIGPIPE an earlier
    // call ignored in this process.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // execve takes writable, null-terminated pointer arrays, so these copies must outlive argv and
    // envp.
    std::vector<std::string> args = command;
    std::vector<std::string> vars = env;
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &v : vars) envp.push_back(v.data());
    // A failed execve shows up as a normal exit with status 127.
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(gone[0]);
  ::close(gone[1]);
  // The body goes in as the program takes it, as a server writes it: the
  // program may take it all, part of it, or end first, and must never
  // block the test.
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  // Counts what the pipe accepted, which can exceed what the program has read.
  std::size_t taken = 0;
  const auto feed = [&] {
    while (in[1] >= 0 && taken < body.size()) {
      std::size_t size = body.size() - taken;
      if (options.piece > 0) {
        // The next piece once the pipe is empty: one for each read.
        int pending = 0;
        if (::ioctl(in[1], FIONREAD, &pending) != 0 || pending > 0) break;
        // With piece 4, a 10-byte body goes in as 4, 4 and 2.
        if (size > options.piece) size = options.piece;
      }
      const ssize_t n = ::write(in[1], body.data() + taken, size);
      // A full pipe or a vanished reader ends this turn; the next poll tries again.
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
    // Closing the last writing end gives the program end of file, at the first turn if the body is
    // empty. The -1 prevents a second close.
    if (in[1] >= 0 && taken == body.size() && !options.hold_stdin) {
      ::close(in[1]);
      in[1] = -1;
    }
  };

  int status = 0;
  bool exited = false;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    feed();
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    ::usleep(options.piece > 0 ? 50 : 5000);
  }
  // SIGKILL cannot be caught, so the blocking wait that follows ends.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (in[1] >= 0) ::close(in[1]);
  // Unless output is kFile, no out file is created and its text reads "<missing>".
  return {exited,
          status,
          read_file(out_path),
          read_file(err_path),
          taken,
          static_cast<int>(ms.count())};
}

}  // namespace testing_support
