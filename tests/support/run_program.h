// Runs the built program as a web server would: an exact environment, the
// body on standard input, standard output captured.
#ifndef TESTS_SUPPORT_RUN_PROGRAM_H
#define TESTS_SUPPORT_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace testing_support {

// The program's command: the CGI_PROGRAM environment variable if set, else
// `built_in` (an emulator may come first), split at blanks.
std::vector<std::string> program_command(const char *built_in);

enum class Output {
  kFile,      // captured
  kClosed,    // descriptor 1 closed
  kGonePipe,  // a pipe whose reader has gone, like a client that left
};

struct RunOptions {
  // Keep the writing end of standard input open, as a client that sends
  // less than it announced would.
  bool hold_stdin = false;
  // Open this path as standard input instead of the pipe of the body (a
  // folder makes every read fail; a terminal's is a terminal).
  std::string stdin_path;
  // No standard input at all: descriptor 0 closed.
  bool stdin_closed = false;
  // Write the body in pieces of this many bytes, each once the program has
  // taken the one before, as a server hands it on (0: as fast as taken).
  std::size_t piece = 0;
  Output output = Output::kFile;
  int timeout_ms = 20000;
};

struct Outcome {
  bool exited;  // false: killed after the timeout
  int status;   // as waitpid gives it
  std::string out;
  std::string err;         // standard error
  std::size_t body_taken;  // bytes of the body the program's stdin took
  int ms;                  // how long the program ran, about
};

Outcome run_program(const std::vector<std::string> &command,
                    const std::vector<std::string> &env,
                    const std::string &body, const RunOptions &options = {});

}  // namespace testing_support

#endif
