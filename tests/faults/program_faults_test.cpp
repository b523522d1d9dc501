// The built program when what it stands on fails: the device library's
// store, the SC check script and its shell, the response stream.
#include "run_program.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::expected_response;
using testing_support::Output;
using testing_support::program_command;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

class ProgramFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "bin").c_str(), 0755);
    ::mkdir((dir_ / "store").c_str(), 0755);
  }
  // A fake `sh` for the script's command line, with `body` as its script.
  void fake_sh(const std::string &body) {
    write_file(dir_ / "bin/sh", "#!/bin/sh\n" + body, 0755);
  }
  // Asks for the state with PATH `path_var` (empty: the fake `sh` first)
  // and the store `store_dir` (empty: the test's own).
  testing_support::Outcome ask(const std::string &path_var = "",
                               const RunOptions &options = {},
                               const std::string &store_dir = "") {
    const std::string path =
        path_var.empty() ? dir_.path() + "/bin:/usr/bin:/bin" : path_var;
    return run_program(
        program_command(CGI_PROGRAM),
        {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready", "PATH=" + path,
         "DEVICE_STORE_DIR=" +
             (store_dir.empty() ? dir_ / "store" : store_dir)},
        "", options);
  }
  std::string store(const std::string &name) {
    return dir_ / ("store/" + name);
  }
  TempDir dir_;
};

TEST_F(ProgramFaultsTest, StoreThatHoldsNoStateReportsZero) {
  fake_sh("exit 0\n");
  const std::string entry = store("ipc_13_1");
  const struct {
    const char *what;
    void (*make)(const std::string &);
    bool store_missing;  // DEVICE_STORE_DIR names no folder at all
  } cases[] = {
      {"missing", [](const std::string &) {}, false},
      {"empty", [](const std::string &p) { write_file(p, ""); }, false},
      {"garbage",
       [](const std::string &p) { write_file(p, "\x01\xff state\n"); }, false},
      {"too long",
       [](const std::string &p) { write_file(p, std::string(100, '7')); },
       false},
      {"a folder", [](const std::string &p) { ::mkdir(p.c_str(), 0755); },
       false},
      // Nobody ever writes: the read must not wait for a writer.
      {"a FIFO", [](const std::string &p) { ::mkfifo(p.c_str(), 0644); },
       false},
      {"store missing", [](const std::string &) {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ::remove(entry.c_str());
    c.make(entry);
    const auto o = ask("", {}, c.store_missing ? dir_ / "nowhere" : "");
    ASSERT_TRUE(o.exited) << "hung";
    EXPECT_EQ(o.out, expected_response("0"));
  }
}

TEST_F(ProgramFaultsTest, ScriptFailuresLeaveTheResponseWhole) {
  write_file(store("ipc_13_1"), "4");
  const struct {
    const char *what;
    const char *script;  // nullptr: no fake `sh`
    std::string path;
    const char *state;  // what the response reports
  } cases[] = {
      {"script missing (the real sh)", nullptr, "/usr/bin:/bin", "4"},
      {"script fails", "exit 3\n", "", "4"},
      {"script prints", "echo '<state>9</state>'\nprintf 'x' >&2\n", "", "4"},
      // The state is read once the script has ended.
      {"script slow", "sleep 1\necho 5 > \"$DEVICE_STORE_DIR/ipc_13_1\"\n", "",
       "5"},
      {"script killed", "kill -9 $$\n", "", "4"},
      {"no sh on PATH", nullptr, "/nonexistent", "4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ::remove((dir_ / "bin/sh").c_str());
    if (c.script) fake_sh(c.script);
    const auto o = ask(c.path);
    ASSERT_TRUE(o.exited) << "hung";
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
    EXPECT_EQ(o.out, expected_response(c.state));
    write_file(store("ipc_13_1"), "4");
  }
}

// "> /dev/null" takes the script's standard output only: its standard error
// is the program's, which the server logs.
TEST_F(ProgramFaultsTest, ScriptStandardErrorIsTheProgramsOwn) {
  fake_sh("echo 'to the response?'\necho 'check_sc: disk busy' >&2\n");
  write_file(store("ipc_13_1"), "6");
  const auto o = ask();
  EXPECT_EQ(o.out, expected_response("6"));
  EXPECT_EQ(o.err, "check_sc: disk busy\n");
}

// The script's shell lists its descriptors from its own /proc folder:
// the glob's folder is closed again by the time each is tested, and what is
// left is what the shell was given, and its script.
TEST_F(ProgramFaultsTest, ScriptGetsNoDescriptorOfTheProgram) {
  fake_sh(
      "for f in /proc/$$/fd/*; do\n"
      "  [ -e \"$f\" ] && printf '%s %s\\n' \"${f##*/}\" \"$(readlink "
      "\"$f\")\" "
      ">> \"$DEVICE_STORE_DIR/fds\"\n"
      "done\n");
  write_file(store("ipc_13_1"), "1");
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const struct {
    const char *what;
    bool closed;
    std::string path;  // empty: the body's pipe
  } starts[] = {
      {"standard input a pipe", false, ""},
      {"standard input closed", true, ""},
      {"standard input a terminal", false, ::ptsname(terminal)},
  };
  for (const auto &start : starts) {
    SCOPED_TRACE(start.what);
    ::remove(store("fds").c_str());
    RunOptions options;
    options.stdin_closed = start.closed;
    options.stdin_path = start.path;
    EXPECT_EQ(ask("", options).out, expected_response("1"));
    std::istringstream lines(read_file(store("fds")));
    std::string numbers, input;
    for (std::string line; std::getline(lines, line);) {
      const std::string fd = line.substr(0, line.find(' '));
      const std::string target = line.substr(line.find(' ') + 1);
      // The shell's own: the script it reads.
      if (target == dir_ / "bin/sh") continue;
      numbers += fd + " ";
      if (fd == "0") input = target;
    }
    EXPECT_EQ(numbers, "0 1 2 ");
    EXPECT_EQ(input, "/dev/null");
  }
  ::close(terminal);
}

// What the script inherits of signals: the default handling, nothing
// blocked, whatever the program did about the body's deadline (a form
// body read with the deadline armed). The shell reads its own status with
// builtins: a command it started could catch it blocking all signals
// around its vfork. Signals 1 to 31: the C library keeps the real-time
// ones it uses to itself.
TEST_F(ProgramFaultsTest, ScriptGetsDefaultSignalHandling) {
  fake_sh(
      "while read -r key value; do\n"
      "  case $key in SigBlk:|SigIgn:) echo \"$key $value\" ;; esac\n"
      "done < /proc/$$/status > \"$DEVICE_STORE_DIR/signals\"\n");
  write_file(store("ipc_13_1"), "3");
  const std::string body = "cmd=cgi_SC_ready";
  const auto o = run_program(
      program_command(CGI_PROGRAM),
      {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
       "CONTENT_LENGTH=" + std::to_string(body.size()),
       "PATH=" + dir_.path() + "/bin:/usr/bin:/bin",
       "DEVICE_STORE_DIR=" + dir_ / "store"},
      body);
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.out, expected_response("3"));
  std::istringstream lines(read_file(store("signals")));
  int seen = 0;
  for (std::string key, value; lines >> key >> value; ++seen) {
    SCOPED_TRACE(key);
    EXPECT_EQ(std::strtoull(value.c_str(), nullptr, 16) & 0x7fffffff, 0u);
  }
  EXPECT_EQ(seen, 2);
}

// A web server puts every request header in the environment and the body
// on standard input. A value beginning "() {" is a function definition to
// shells that import them (bash before its 2014 fixes runs what follows
// it); the script never gets one, nor any byte of the body, while every
// other variable reaches it unchanged.
TEST_F(ProgramFaultsTest, ScriptGetsNothingOfTheRequestItCouldRunOrRead) {
  // The script's shell records its environment and reads its input whole.
  fake_sh(
      "env > \"$DEVICE_STORE_DIR/env\"\n"
      "cat > \"$DEVICE_STORE_DIR/stdin\"\n");
  write_file(store("ipc_13_1"), "8");
  const std::string long_name = "HTTP_X_" + std::string(5000, 'N');
  const struct {
    std::string name, value;
    bool kept;
  } vars[] = {
      {"HTTP_USER_AGENT", "() { :; }; echo pwned", false},
      {"HTTP_COOKIE", "() {", false},
      {"HTTP_X_SHOCK", "() { _; } >_[$($())] { touch /tmp/x; }", false},
      {"HTTP_X_ASSIGNS", "() { x=1; }; id", false},
      {long_name, "() { :; }; id", false},
      // A client's "Proxy:" header; the server's own proxy setting stays.
      {"HTTP_PROXY", "http://attacker.example:3128", false},
      {"http_proxy", "http://proxy.lan:3128", true},
      {"HTTP_PROXY_TIMEOUT", "5", true},
      {"HTTP_REFERER", "a () { b", true},
      // Its value starts after the first "=".
      {"HTTP_X_LATER", "a=() { b", true},
      {"HTTP_ACCEPT", " () { :; }", true},
      {"HTTP_X_PAREN", "() :", true},
      {"HTTP_X_EMPTY", "", true},
      {"REMOTE_ADDR", "127.0.0.1", true},
      {"QUERY_STRING", "cmd=cgi_SC_ready", true},
      {"CONTENT_LENGTH", "100000", true},
  };
  std::vector<std::string> env = {"REQUEST_METHOD=GET",
                                  "PATH=" + dir_.path() + "/bin:/usr/bin:/bin",
                                  "DEVICE_STORE_DIR=" + dir_ / "store"};
  for (const auto &v : vars) env.push_back(v.name + "=" + v.value);
  // The client holds the body's pipe open after its 100 kB: a script
  // reading it would wait for ever.
  RunOptions options;
  options.hold_stdin = true;
  options.timeout_ms = 5000;
  const auto o = run_program(program_command(CGI_PROGRAM), env,
                             std::string(100000, 'b'), options);
  ASSERT_TRUE(o.exited) << "the script was left reading the body";
  EXPECT_EQ(o.out, expected_response("8"));
  // The body is taken all the same, by the program once the script is done.
  EXPECT_EQ(o.body_taken, 100000u);
  EXPECT_EQ(read_file(store("stdin")), "");

  const std::string seen = "\n" + read_file(store("env"));
  for (const auto &v : vars) {
    SCOPED_TRACE(v.name.substr(0, 20));
    const bool found = seen.find("\n" + v.name + "=") != std::string::npos;
    EXPECT_EQ(found, v.kept);
    if (v.kept) {
      EXPECT_NE(seen.find("\n" + v.name + "=" + v.value + "\n"),
                std::string::npos);
    }
  }
}

// Environments only a hand-made start gives (execve takes any string): a
// function definition under an empty name is removed like any other, an
// entry without "=" is no variable; the script runs and the answer is
// whole either way.
TEST_F(ProgramFaultsTest, ScriptRunsWhateverTheEnvironmentHolds) {
  fake_sh(
      "echo ran > \"$DEVICE_STORE_DIR/ran\"\n"
      "env > \"$DEVICE_STORE_DIR/env\"\n");
  write_file(store("ipc_13_1"), "5");
  for (const char *odd :
       {"X=() { :; }; id", "=() { :; }; id", "NO_EQUALS", "=", ""}) {
    SCOPED_TRACE(odd);
    ::remove(store("ran").c_str());
    const auto o =
        run_program(program_command(CGI_PROGRAM),
                    {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready", odd,
                     "PATH=" + dir_.path() + "/bin:/usr/bin:/bin",
                     "DEVICE_STORE_DIR=" + dir_ / "store"},
                    "");
    ASSERT_TRUE(o.exited);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
    EXPECT_EQ(o.out, expected_response("5"));
    EXPECT_EQ(read_file(store("ran")), "ran\n");
    EXPECT_EQ(read_file(store("env")).find("() {"), std::string::npos);
  }
}

// However many function definitions the request's headers make, all go
// and every plain variable stays (the time it takes is bench/'s).
TEST_F(ProgramFaultsTest, ScriptGetsNoneOfTensOfThousandsOfFunctions) {
  fake_sh("env > \"$DEVICE_STORE_DIR/env\"\n");
  write_file(store("ipc_13_1"), "6");
  for (const int functions : {10000, 40000}) {
    SCOPED_TRACE(functions);
    std::vector<std::string> env = {
        "REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready",
        "PATH=" + dir_.path() + "/bin:/usr/bin:/bin",
        "DEVICE_STORE_DIR=" + dir_ / "store"};
    for (int i = 0; i < functions; ++i) {
      env.push_back("HTTP_X_F" + std::to_string(i) + "=() { :; }");
      if (i % 400 == 0) env.push_back("HTTP_X_P" + std::to_string(i) + "=p");
    }
    const auto o = run_program(program_command(CGI_PROGRAM), env, "");
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.out, expected_response("6"));
    const std::string seen = "\n" + read_file(store("env"));
    EXPECT_EQ(seen.find("HTTP_X_F"), std::string::npos);
    std::size_t plain = 0;
    for (std::size_t at = 0;
         (at = seen.find("\nHTTP_X_P", at)) != std::string::npos; ++at)
      ++plain;
    EXPECT_EQ(plain, static_cast<std::size_t>(functions / 400));
  }
}

TEST_F(ProgramFaultsTest, ResponseStreamGone) {
  fake_sh("exit 0\n");
  write_file(store("ipc_13_1"), "2");
  // Standard output closed: the writes fail, the program still ends well.
  RunOptions closed;
  closed.output = Output::kClosed;
  auto o = ask("", closed);
  ASSERT_TRUE(o.exited) << "hung";
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);

  // A client that went away: the one buffered write at exit meets a pipe
  // without a reader and ends the program by SIGPIPE, as it ends any CGI
  // program; nothing waits and nothing else happens.
  RunOptions gone;
  gone.output = Output::kGonePipe;
  o = ask("", gone);
  ASSERT_TRUE(o.exited) << "hung";
  EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGPIPE)
      << "status " << o.status;
}

}  // namespace
