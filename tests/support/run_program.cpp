#include "run_program.h"

#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace testing_support {

std::vector<std::string> program_command(const char *built_in) {
  std::vector<std::string> argv;
  const char *command = std::getenv("CGI_PROGRAM");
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
    if (options.stdin_path.empty()) {
      ::dup2(in[0], 0);
    } else {
      const int fd = ::open(options.stdin_path.c_str(), O_RDONLY);
      ::dup2(fd, 0);
      ::close(fd);
    }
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
    // As a server starts it: default signal handling, and no descriptor
    // but the three standard ones (the test runner's own stay behind).
    ::signal(SIGPIPE, SIG_DFL);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    std::vector<std::string> args = command;
    std::vector<std::string> vars = env;
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(gone[0]);
  ::close(gone[1]);
  // A short body fits in the pipe; the program may not read it all, or may
  // have ended already: the write then fails, it must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], body.data(), body.size());
  if (!options.hold_stdin) ::close(in[1]);

  int status = 0;
  bool exited = false;
  for (int waited = 0; waited < options.timeout_ms; waited += 10) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    ::usleep(10000);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (options.hold_stdin) ::close(in[1]);
  return {exited, status, read_file(out_path), read_file(err_path)};
}

}  // namespace testing_support
