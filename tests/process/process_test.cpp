// The built program run as a web server runs it: a CGI environment, the body
// on standard input, the response taken from standard output byte for byte.
// CGI_PROGRAM names the command (an emulator may come first); the
// environment variable of that name overrides the built-in one.
#include "run_program.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <string>
#include <vector>

namespace {

using testing_support::Outcome;
using testing_support::program_command;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

Outcome run(const std::vector<std::string> &env, const std::string &body,
            bool hold_stdin = false) {
  RunOptions options;
  options.hold_stdin = hold_stdin;
  return run_program(program_command(CGI_PROGRAM), env, body, options);
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(program_command(CGI_PROGRAM).empty());
    write_file(dir_ / "ipc_13_1", "3\n");
  }
  std::vector<std::string> cgi_env(std::vector<std::string> vars) const {
    vars.push_back("PATH=/usr/bin:/bin");
    vars.push_back("DEVICE_STORE_DIR=" + dir_.path());
    return vars;
  }
  TempDir dir_;
};

const std::string kAnswer = testing_support::expected_response("3");

std::string multipart(const std::string &value) {
  return "--b0undary\r\nContent-Disposition: form-data; name=\"cmd\"\r\n\r\n" +
         value + "\r\n--b0undary--\r\n";
}

TEST_F(ProcessTest, AnswersOnlyTheCommandWhateverTheRequest) {
  const std::string mp = multipart("cgi_SC_ready");
  const std::string mp_len = "CONTENT_LENGTH=" + std::to_string(mp.size());
  const std::string mp_type =
      "CONTENT_TYPE=multipart/form-data; boundary=b0undary";
  const std::string form = "CONTENT_TYPE=application/x-www-form-urlencoded";
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::string body;
    bool answered;
  } cases[] = {
      {"GET",
       {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready"},
       "",
       true},
      {"no method", {"QUERY_STRING=cmd=cgi_SC_ready"}, "", true},
      {"POST urlencoded",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=16"},
       "cmd=cgi_SC_ready",
       true},
      {"POST multipart", {"REQUEST_METHOD=POST", mp_type, mp_len}, mp, true},
      {"other command",
       {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=reboot"},
       "",
       false},
      {"no query", {"REQUEST_METHOD=GET"}, "", false},
      {"empty environment", {}, "", false},
      {"bad escape",
       {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready%"},
       "",
       false},
      {"NUL escape",
       {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready%00"},
       "",
       false},
      {"200 characters",
       {"REQUEST_METHOD=GET",
        "QUERY_STRING=cmd=cgi_SC_ready" + std::string(188, 'y')},
       "",
       false},
      {"negative length",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=-16"},
       "cmd=cgi_SC_ready",
       false},
      {"length 2^32 + 16",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=4294967312"},
       "cmd=cgi_SC_ready",
       false},
      {"length not a number",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=x"},
       "cmd=cgi_SC_ready",
       false},
      {"body shorter than told",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=40"},
       "cmd=cgi_SC_ready",
       false},
      {"query spoiled by a bad body",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=+1",
        "QUERY_STRING=cmd=cgi_SC_ready"},
       "x",
       false},
      {"multipart cut off",
       {"REQUEST_METHOD=POST", mp_type, mp_len},
       mp.substr(0, mp.size() - 10),
       false},
      {"multipart without boundary",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data", mp_len},
       mp,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run(cgi_env(c.env), c.body);
    ASSERT_TRUE(o.exited) << "the program hung";
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
    EXPECT_EQ(o.out, c.answered ? kAnswer : "");
  }
}

TEST_F(ProcessTest, NeverWaitsForMoreThanItWillRead) {
  const std::string form = "CONTENT_TYPE=application/x-www-form-urlencoded";
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::string body;
    bool answered;
  } cases[] = {
      {"started by hand", {"QUERY_STRING=cmd=cgi_SC_ready"}, "", true},
      {"GET with a body",
       {"REQUEST_METHOD=GET", form, "CONTENT_LENGTH=5",
        "QUERY_STRING=cmd=cgi_SC_ready"},
       "",
       true},
      {"length over the cap",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=99999999"},
       "cmd=cgi_SC_ready",
       false},
      {"exact length, more sent",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=16"},
       "cmd=cgi_SC_ready&more",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run(cgi_env(c.env), c.body, true);
    ASSERT_TRUE(o.exited) << "the program waited on standard input";
    EXPECT_EQ(o.out, c.answered ? kAnswer : "");
  }
}

// A read error on standard input (here a folder) ends the reading at once:
// the request is unparseable, the program silent, nothing spins.
TEST_F(ProcessTest, ReadErrorOnStandardInputEndsTheProgram) {
  RunOptions options;
  options.stdin_path = dir_.path();
  options.timeout_ms = 5000;
  const Outcome o = run_program(
      program_command(CGI_PROGRAM),
      cgi_env({"REQUEST_METHOD=POST",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=16", "QUERY_STRING=cmd=cgi_SC_ready"}),
      "", options);
  ASSERT_TRUE(o.exited) << "the program kept reading";
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
  EXPECT_EQ(o.out, "");
}

}  // namespace
