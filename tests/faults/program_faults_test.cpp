// The built program when what it stands on fails: the device library's
// store, the SC check script and its shell, the response stream.
#include "run_program.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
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

TEST_F(ProgramFaultsTest, ScriptGetsNoDescriptorOfTheProgram) {
  // The script's shell lists its descriptors: ls runs as a child, so the
  // list is the shell's as the program left it.
  fake_sh("ls -l /proc/$$/fd > \"$DEVICE_STORE_DIR/fds\"\n");
  write_file(store("ipc_13_1"), "1");
  EXPECT_EQ(ask().out, expected_response("1"));
  const std::string listing = read_file(store("fds"));
  ASSERT_NE(listing, "<missing>");
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1,
                                       arrow - line.rfind(' ', arrow - 1) - 1);
    // The standard three, and the shell's own: its script and its saved
    // copy of the "> /dev/null" of the command line.
    if (fd == "0" || fd == "1" || fd == "2" || target == dir_ / "bin/sh" ||
        target == "/dev/null")
      continue;
    ADD_FAILURE() << "descriptor " << fd << " open to " << target;
  }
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
      {"HTTP_PROXY", "() { _; } >_[$($())] { touch /tmp/x; }", false},
      {long_name, "() { :; }; id", false},
      {"HTTP_REFERER", "a () { b", true},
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

// A function definition that no unsetenv can remove (a variable with an
// empty name, which only a hand-made environment has): the script does
// not run at all, and the response is whole all the same.
TEST_F(ProgramFaultsTest, ScriptNotRunWhenAFunctionCannotBeRemoved) {
  fake_sh("echo ran > \"$DEVICE_STORE_DIR/ran\"\n");
  write_file(store("ipc_13_1"), "5");
  for (const bool removable : {true, false}) {
    SCOPED_TRACE(removable ? "named" : "no name");
    ::remove(store("ran").c_str());
    const auto o =
        run_program(program_command(CGI_PROGRAM),
                    {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready",
                     "PATH=" + dir_.path() + "/bin:/usr/bin:/bin",
                     "DEVICE_STORE_DIR=" + dir_ / "store",
                     removable ? "X=() { :; }; id" : "=() { :; }; id"},
                    "");
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.out, expected_response("5"));
    EXPECT_EQ(read_file(store("ran")), removable ? "ran\n" : "<missing>");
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
