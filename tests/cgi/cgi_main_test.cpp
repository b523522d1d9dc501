// cgiMain and Handle_SC_Ready in-process, through our CGI library's parser,
// with a fake `sh` first on PATH standing for the SC check script.
#include "cgi_request.h"
#include "cgic.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

namespace {

using testing_support::expected_response;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The length of the body: what follows the header block's empty line.
std::size_t body_length(const std::string &response) {
  return response.size() - response.find("\r\n\r\n") - 4;
}

class CgiMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "bin").c_str(), 0755);
    ::mkdir((dir_ / "store").c_str(), 0755);
    // `system` runs "sh /usr/sbin/check_sc.sh > /dev/null"; the shell finds
    // this `sh` on PATH. It logs its arguments and, a moment later, moves a
    // prepared state into the store, as the real script refreshes it.
    write_file(
        dir_ / "bin/sh",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> \"$DEVICE_STORE_DIR/sh.log\"\n"
        "echo 'script output' \n"
        "sleep 0.1\n"
        "if [ -f \"$DEVICE_STORE_DIR/next\" ]; then\n"
        "  mv \"$DEVICE_STORE_DIR/next\" \"$DEVICE_STORE_DIR/ipc_13_1\"\n"
        "fi\n",
        0755);
    write_file(store("calls"), "");
    ::setenv("DEVICE_STORE_DIR", (dir_ / "store").c_str(), 1);
    ::setenv("PATH", (dir_.path() + "/bin:/usr/bin:/bin").c_str(), 1);
    ::setenv("REQUEST_METHOD", "GET", 1);
  }

  void TearDown() override { ::unsetenv("QUERY_STRING"); }

  std::string store(const std::string &name) const {
    return dir_ / ("store/" + name);
  }

  // Runs cgiMain on a GET request with `query`; returns what it wrote.
  std::string run(const std::string &query, int *result) {
    ::setenv("QUERY_STRING", query.c_str(), 1);
    cgilib::load_request(-1);
    FILE *out = std::tmpfile();
    cgiOut = out;
    *result = cgiMain();
    std::string written = testing_support::stream_contents(out);
    std::fclose(out);
    cgiOut = nullptr;
    return written;
  }

  TempDir dir_;
};

TEST_F(CgiMainTest, OnlyTheExactCommandIsAnswered) {
  const std::string exact = expected_response("0");
  const struct {
    std::string query;
    bool answered;
  } cases[] = {
      {"cmd=cgi_SC_ready", true},
      {"x=1&cmd=cgi%5FSC%5Fready&cmd=other", true},
      // Line breaks are taken out of the value before it is compared.
      {"cmd=cgi_SC_ready%0D%0A", true},
      {"", false},
      {"cmd", false},
      {"cmd=", false},
      {"CMD=cgi_SC_ready", false},
      {"cmd=cgi_sc_ready", false},
      {"cmd=CGI_SC_READY", false},
      {"cmd=cgi_SC_ready+", false},
      {"cmd=+cgi_SC_ready", false},
      {"cmd=cgi_SC_readyx", false},
      {"cmd=cgi_SC_ready%00", false},
      {"cmd=cgi_SC_ready" + std::string(188, 'x'), false},
      {"cmd=other&cmd=cgi_SC_ready", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    write_file(store("calls"), "");
    ::unlink(store("sh.log").c_str());
    int result = -1;
    const std::string out = run(c.query, &result);
    EXPECT_EQ(result, 0);
    if (c.answered) {
      EXPECT_EQ(out, exact);
      EXPECT_EQ(read_file(store("sh.log")), "/usr/sbin/check_sc.sh\n");
      EXPECT_EQ(read_file(store("calls")), "LIB_Get_IPC_int 13 1\n");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_FALSE(file_exists(store("sh.log")));
      EXPECT_EQ(read_file(store("calls")), "");
    }
  }
}

TEST_F(CgiMainTest, ReportsTheStateTheStoreHolds) {
  const struct {
    const char *stored;  // nullptr: no entry at all
    std::string shown;
  } cases[] = {
      {"0\n", "0"},
      {"-1\n", "-1"},
      {"2147483647\n", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"7", "7"},
      {nullptr, "0"},
      {"not a number\n", "0"},
      {"2147483648\n", "0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    ::unlink(store("ipc_13_1").c_str());
    if (c.stored) write_file(store("ipc_13_1"), c.stored);
    int result = -1;
    const std::string out = run("cmd=cgi_SC_ready", &result);
    EXPECT_EQ(out, expected_response(c.shown));
    EXPECT_EQ(result, 0);
  }
  write_file(store("ipc_13_1"), "2147483647");
  int result;
  EXPECT_EQ(body_length(run("cmd=cgi_SC_ready", &result)), 80u);
  write_file(store("ipc_13_1"), "0");
  EXPECT_EQ(body_length(run("cmd=cgi_SC_ready", &result)), 71u);
}

TEST_F(CgiMainTest, StateIsReadAfterTheScriptHasEnded) {
  write_file(store("ipc_13_1"), "1");
  write_file(store("next"), "42");
  int result;
  EXPECT_EQ(run("cmd=cgi_SC_ready", &result), expected_response("42"));
}

// HEAD changes what reaches the client, not what the program does.
TEST_F(CgiMainTest, HeadStillRunsTheScriptAndReadsTheState) {
  ::setenv("REQUEST_METHOD", "HEAD", 1);
  ::unlink(store("sh.log").c_str());
  int result = -1;
  const std::string out = run("cmd=cgi_SC_ready", &result);
  cgilib::end_request(-1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, expected_response("0").substr(0, 69));
  EXPECT_EQ(read_file(store("sh.log")), "/usr/sbin/check_sc.sh\n");
  EXPECT_EQ(read_file(store("calls")), "LIB_Get_IPC_int 13 1\n");
}

TEST_F(CgiMainTest, MissingScriptShellStillGivesTheWholeResponse) {
  ::setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  write_file(store("ipc_13_1"), "5");
  int result;
  EXPECT_EQ(run("cmd=cgi_SC_ready", &result), expected_response("5"));
  EXPECT_EQ(result, 0);
}

}  // namespace
