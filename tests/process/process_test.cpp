// The built program run as a web server runs it: a CGI environment, the body
// on standard input, the response taken from standard output byte for byte.
// CGI_PROGRAM names the command (an emulator may come first); the
// environment variable of that name overrides the built-in one.
#include "run_program.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <ostream>
#include <sstream>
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

TEST_F(ProcessTest, NeverWaitsForMoreThanTheBodyItWasTold) {
  const std::string form = "CONTENT_TYPE=application/x-www-form-urlencoded";
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::string body;
    bool answered;
  } cases[] = {
      {"started by hand", {"QUERY_STRING=cmd=cgi_SC_ready"}, "", true},
      {"GET without a body",
       {"REQUEST_METHOD=GET", "QUERY_STRING=cmd=cgi_SC_ready"},
       "",
       true},
      {"exact length, more sent",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=16"},
       "cmd=cgi_SC_ready&more",
       true},
      {"length not a number",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=x"},
       "cmd=cgi_SC_ready",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.hold_stdin = true;
    options.timeout_ms = 5000;
    const Outcome o = run_program(program_command(CGI_PROGRAM), cgi_env(c.env),
                                  c.body, options);
    ASSERT_TRUE(o.exited) << "the program waited on standard input";
    EXPECT_EQ(o.out, c.answered ? kAnswer : "");
  }
}

// What the program does not read it takes all the same, up to 16 MiB, so
// that a server writing the whole body to it is never left blocked.
TEST_F(ProcessTest, TakesTheBodyItDoesNotRead) {
  const std::string big(100000, 'x');
  const std::string over(70000, 'y');
  const std::string form = "CONTENT_TYPE=application/x-www-form-urlencoded";
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::string body;
    bool answered;
  } cases[] = {
      {"other type",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=text/plain",
        "CONTENT_LENGTH=100000", "QUERY_STRING=cmd=cgi_SC_ready"},
       big,
       true},
      {"GET with a body",
       {"REQUEST_METHOD=GET", "CONTENT_LENGTH=100000",
        "QUERY_STRING=cmd=cgi_SC_ready"},
       big,
       true},
      {"over the cap",
       {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=70000",
        "QUERY_STRING=cmd=cgi_SC_ready"},
       over,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run(cgi_env(c.env), c.body);
    ASSERT_TRUE(o.exited) << "hung";
    EXPECT_EQ(o.out, c.answered ? kAnswer : "");
    EXPECT_EQ(o.body_taken, c.body.size());
  }
}

// A body the program does not need costs one read(2) for each piece the
// server hands on, as cat's does: 1 MB in pieces of 1 KiB, each once the
// one before is taken, against the same request without a body, the reads
// of standard input counted by strace. Only those: what a process takes
// to start and end is the build's, and a sanitizer's run time makes a
// number of other calls that grows when the machine is busy.
TEST_F(ProcessTest, TakesABodyWithOneCallAPiece) {
  const std::string strace = STRACE;
  if (strace.empty()) GTEST_SKIP() << "no strace to count with";
  std::vector<std::string> command = {
      strace, "-qq", "-e", "trace=read,readv", "-o", dir_ / "calls"};
  for (const auto &word : program_command(CGI_PROGRAM)) command.push_back(word);
  const auto calls = [&](std::size_t length) {
    RunOptions options;
    options.piece = 1024;
    options.timeout_ms = 60000;
    const Outcome o =
        run_program(command,
                    cgi_env({"REQUEST_METHOD=POST", "CONTENT_TYPE=text/plain",
                             "CONTENT_LENGTH=" + std::to_string(length),
                             "QUERY_STRING=cmd=reboot"}),
                    std::string(length, 'x'), options);
    EXPECT_TRUE(o.exited) << "hung";
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.body_taken, length);
    std::istringstream lines(testing_support::read_file(dir_ / "calls"));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("read(0,", 0) == 0 || line.rfind("readv(0,", 0) == 0) ++n;
    return n;
  };
  const int without = calls(0);
  const int with = calls(1048576);
  // 1,024 pieces, and a read the deadline's signal may end and begin anew.
  EXPECT_GE(with - without, 1024);
  EXPECT_LE(with - without, 1024 + 10);
}

// HEAD: the header block alone, though the program writes it all.
TEST_F(ProcessTest, HeadGetsTheHeaderBlockAlone) {
  const Outcome o = run(
      cgi_env({"REQUEST_METHOD=HEAD", "QUERY_STRING=cmd=cgi_SC_ready"}), "");
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.out, kAnswer.substr(0, kAnswer.find("\r\n\r\n") + 4));
}

// A body that stops coming holds the program 10 s at most: then the request
// is given up (unparseable: silent) or, for a body it only drops, answered.
struct Stall {
  const char *what;
  std::vector<std::string> env;
  std::string body;  // what arrives of it, the writer holding on
  bool answered;
};

void PrintTo(const Stall &s, std::ostream *os) { *os << s.what; }

class BodyDeadlineTest : public ProcessTest,
                         public ::testing::WithParamInterface<Stall> {};

TEST_P(BodyDeadlineTest, GivesUpAfterTenSeconds) {
  const Stall &c = GetParam();
  RunOptions options;
  options.hold_stdin = true;
  options.timeout_ms = 30000;
  const Outcome o = run_program(program_command(CGI_PROGRAM), cgi_env(c.env),
                                c.body, options);
  ASSERT_TRUE(o.exited) << "still waiting after 30 s";
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
  EXPECT_EQ(o.out, c.answered ? kAnswer : "");
  // It waited for the body: a slow client is not cut off early.
  EXPECT_GE(o.ms, 9500);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, BodyDeadlineTest,
    ::testing::Values(
        Stall{"form body",
              {"REQUEST_METHOD=POST",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=60000", "QUERY_STRING=x=1"},
              "cmd=cgi_SC_ready&",
              false},
        Stall{"body it drops",
              {"REQUEST_METHOD=POST", "CONTENT_TYPE=text/plain",
               "CONTENT_LENGTH=60000", "QUERY_STRING=cmd=cgi_SC_ready"},
              "0123456789",
              true},
        Stall{"over the cap",
              {"REQUEST_METHOD=POST",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=99999999", "QUERY_STRING=cmd=cgi_SC_ready"},
              "cmd=cgi_SC_ready",
              false}),
    [](const ::testing::TestParamInfo<Stall> &info) {
      std::string name = info.param.what;
      for (char &ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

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
