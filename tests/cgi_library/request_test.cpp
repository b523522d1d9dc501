// Our CGI library's request reading and field lookup, in-process: the CGI
// environment is set, the body is a file on the descriptor handed in.
#include "cgi_request.h"
#include "cgic.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const kUnset = nullptr;

struct Request {
  const char *method;
  const char *content_type;
  const char *content_length;
  std::string body;
  std::string query;
};

void set_or_unset(const char *name, const char *value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

// Loads `r`; returns how many body bytes the library consumed.
long load(const Request &r) {
  set_or_unset("REQUEST_METHOD", r.method);
  set_or_unset("CONTENT_TYPE", r.content_type);
  set_or_unset("CONTENT_LENGTH", r.content_length);
  ::setenv("QUERY_STRING", r.query.c_str(), 1);
  FILE *body = std::tmpfile();
  std::fwrite(r.body.data(), 1, r.body.size(), body);
  std::fflush(body);
  ::lseek(fileno(body), 0, SEEK_SET);
  cgilib::load_request(fileno(body));
  const long consumed = ::lseek(fileno(body), 0, SEEK_CUR);
  std::fclose(body);
  return consumed;
}

// The value of `name`, or "<none>" when the field is not found.
std::string value_of(const char *name) {
  char buf[256];
  return cgiFormStringNoNewlines(name, buf, sizeof buf) == cgiFormNotFound
             ? "<none>"
             : std::string(buf);
}

const char *const kForm = "application/x-www-form-urlencoded";

long elapsed_ms(const std::chrono::steady_clock::time_point &since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - since)
          .count());
}

TEST(QueryString, DecodesAsBrowsersEncode) {
  const struct {
    std::string query;
    const char *name;
    std::string expected;
  } cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=x+y%20z", "a", "x y z"},
      {"a=%41%62%7e", "a", "Ab~"},
      {"a%3D=v", "a=", "v"},
      {"a+b=v", "a b", "v"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"&&a=1&&", "a", "1"},
      {"a==1", "a", "=1"},
      // Malformed escapes stand for themselves.
      {"a=%", "a", "%"},
      {"a=%4", "a", "%4"},
      {"a=%zz", "a", "%zz"},
      {"a=%G0", "a", "%G0"},
      {"a=100%25", "a", "100%"},
      {"a=%%41", "a", "%A"},
      // The first occurrence wins.
      {"a=1&a=2", "a", "1"},
      // An occurrence holding a NUL byte is ignored, never cut short.
      {"a=x%00y", "a", "<none>"},
      {"a=x%00y&a=second", "a", "second"},
      {"a%00=v&a=w", "a", "w"},
      {"ab=1", "a", "<none>"},
      {"a=1", "ab", "<none>"},
      {"A=1", "a", "<none>"},
      {"a=%80%ff", "a", "\x80\xff"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    load({"GET", kUnset, kUnset, "", c.query});
    EXPECT_EQ(value_of(c.name), c.expected);
  }
}

TEST(FormString, CutsAndRemovesLineBreaks) {
  const struct {
    std::string query;
    int max;
    cgiFormResultType result;
    std::string written;
  } cases[] = {
      {"v=hello", 6, cgiFormSuccess, "hello"},
      {"v=hello", 5, cgiFormTruncated, "hell"},
      {"v=hello", 1, cgiFormTruncated, ""},
      {"v=a%0Db%0Ac%0D%0A", 4, cgiFormSuccess, "abc"},
      {"v=%0D%0A", 8, cgiFormEmpty, ""},
      {"v=", 8, cgiFormEmpty, ""},
      {"w=1", 8, cgiFormNotFound, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query + " max " + std::to_string(c.max));
    load({"GET", kUnset, kUnset, "", c.query});
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cgiFormStringNoNewlines("v", buf, c.max), c.result);
    EXPECT_EQ(std::string(buf), c.written);
    // Nothing past the NUL is touched.
    EXPECT_EQ(buf[c.written.size() + 1], '#');
  }
  // With no room at all nothing is written.
  load({"GET", kUnset, kUnset, "", "v=abc"});
  char byte = '#';
  EXPECT_EQ(cgiFormStringNoNewlines("v", &byte, 0), cgiFormTruncated);
  EXPECT_EQ(byte, '#');
}

TEST(PostBody, ReadsExactlyContentLengthOrNothing) {
  // The cap is 64 KiB: a body of exactly 65,536 bytes is read, one more is
  // refused unread.
  const std::string at_cap = "a=1&b=" + std::string(65536 - 6, 'x');
  const struct {
    const char *what;
    Request request;
    long consumed;
    std::string a;  // value of "a": in the body or in the query string
  } cases[] = {
      {"whole body", {"POST", kForm, "3", "a=1", ""}, 3, "1"},
      {"no more than told", {"POST", kForm, "3", "a=123456", ""}, 3, "1"},
      {"parameters on the type",
       {"POST", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "3", "a=1",
        ""},
       3,
       "1"},
      {"query before body", {"POST", kForm, "3", "a=1", "a=q"}, 3, "q"},
      {"length missing", {"POST", kForm, kUnset, "a=1", "a=q"}, 0, "q"},
      {"length empty", {"POST", kForm, "", "a=1", ""}, 0, "<none>"},
      {"length zero", {"POST", kForm, "0", "a=1", ""}, 0, "<none>"},
      {"other type unread", {"POST", "text/plain", "3", "a=1", "a=q"}, 0, "q"},
      {"GET body unread", {"GET", kForm, "3", "a=1", ""}, 0, "<none>"},
      // A form body is a POST's only.
      {"PUT body unread", {"PUT", kForm, "3", "a=1", ""}, 0, "<none>"},
      {"DELETE body unread", {"DELETE", kForm, "3", "a=1", ""}, 0, "<none>"},
      {"no method", {kUnset, kForm, "3", "a=1", "a=q"}, 0, "q"},
      // Unparseable: no fields at all, the query string's neither.
      {"negative", {"POST", kForm, "-1", "a=1", "a=q"}, 0, "<none>"},
      {"plus sign", {"POST", kForm, "+3", "a=1", "a=q"}, 0, "<none>"},
      {"blank", {"POST", kForm, " 3", "a=1", "a=q"}, 0, "<none>"},
      {"trailing blank", {"POST", kForm, "3 ", "a=1", "a=q"}, 0, "<none>"},
      {"hex", {"POST", kForm, "0x3", "a=1", "a=q"}, 0, "<none>"},
      {"not a number", {"POST", kForm, "abc", "a=1", "a=q"}, 0, "<none>"},
      {"past 2^31", {"POST", kForm, "2147483651", "a=1", "a=q"}, 0, "<none>"},
      {"2^32 + 3", {"POST", kForm, "4294967299", "a=1", "a=q"}, 0, "<none>"},
      {"2^64 + 3",
       {"POST", kForm, "18446744073709551619", "a=1", "a=q"},
       0,
       "<none>"},
      {"at the cap", {"POST", kForm, "65536", at_cap, "a=q"}, 65536, "q"},
      {"at the cap, body", {"POST", kForm, "65536", at_cap, ""}, 65536, "1"},
      {"over the cap",
       {"POST", kForm, "65537", at_cap + "x", "a=q"},
       0,
       "<none>"},
      // The type is compared whole.
      {"type one letter off",
       {"POST", "application/x-www-form-urlencodeX", "3", "a=1", ""},
       0,
       "<none>"},
      {"shorter than told", {"POST", kForm, "10", "a=1", "a=q"}, 3, "<none>"},
      {"ends before its length",
       {"POST", kForm, "40", "cmd=cgi_SC_ready", "a=q"},
       16,
       "<none>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load(c.request), c.consumed);
    // The end of the input ends the reading: no wait for the 10 s deadline.
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(value_of("a"), c.a);
  }
}

TEST(QueryString, LargeRequestsAreSearchedWhole) {
  std::string query;
  for (int i = 0; i < 100000; ++i)
    query += "f" + std::to_string(i) + "=" + std::to_string(i) + "&";
  query += "last=" + std::string(1 << 20, 'x');
  load({"GET", kUnset, kUnset, "", query});
  EXPECT_EQ(value_of("f99999"), "99999");
  char buf[8];
  EXPECT_EQ(cgiFormStringNoNewlines("last", buf, sizeof buf), cgiFormTruncated);
  EXPECT_STREQ(buf, "xxxxxxx");
}

std::string part(const std::string &headers, const std::string &data) {
  return "--XyZ\r\n" + headers + "\r\n" + data + "\r\n";
}

const std::string kName = "Content-Disposition: form-data; name=";
const char *const kXyZ = "multipart/form-data; boundary=XyZ";

TEST(Multipart, FindsTextFieldsOfCompleteBodies) {
  const std::string two =
      part(kName + "\"a\"\r\n", "one") +
      part(kName + "\"f\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n",
           "file") +
      part(kName + "\"b\"\r\n", "line\r\nbreak --XyZ x") + "--XyZ--\r\n";
  // Boundaries are at most 70 characters (RFC 2046).
  const std::string b70(70, 'B');
  const std::string type70 = "multipart/form-data; boundary=" + b70;
  const std::string type71 = type70 + "B";
  const std::string body70 =
      "--" + b70 + "\r\n" + kName + "\"a\"\r\n\r\nv\r\n--" + b70 + "--\r\n";
  const struct {
    const char *what;
    const char *type;
    std::string body;
    const char *name;
    std::string expected;
    bool read = true;  // false: refused on its type, body left unread
    const char *query = "";
  } cases[] = {
      {"first field", kXyZ, two, "a", "one"},
      {"after a file", kXyZ, two, "b", "linebreak --XyZ x"},
      {"file part skipped", kXyZ, two, "f", "<none>"},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", two, "a",
       "one"},
      {"preamble", kXyZ, "junk\r\n" + two, "a", "one"},
      {"no parts", kXyZ, "--XyZ--", "a", "<none>"},
      {"boundary of 70", type70.c_str(), body70, "a", "v"},
      {"name without quotes", kXyZ, part(kName + "a\r\n", "v") + "--XyZ--", "a",
       "v"},
      {"headers in any case", kXyZ,
       part("content-disposition: FORM-DATA; NAME=\"a\"\r\n", "v") + "--XyZ--",
       "a", "v"},
      {"semicolon in a name", kXyZ,
       part(kName + "\"x;name=a\"\r\n", "no") +
           part(kName + "\"a\"\r\n", "yes") + "--XyZ--",
       "a", "yes"},
      {"NUL in a value", kXyZ,
       part(kName + "\"a\"\r\n", std::string("x\0y", 3)) +
           part(kName + "\"a\"\r\n", "2") + "--XyZ--",
       "a", "2"},
      // As clients write them.
      {"blanks after a boundary line", kXyZ,
       "--XyZ  \t\r\n" + kName + "\"a\"\r\n\r\nv\r\n--XyZ--", "a", "v"},
      {"Content-Type first", kXyZ,
       part("Content-Type: text/plain\r\n" + kName + "\"a\"\r\n", "v") +
           "--XyZ--",
       "a", "v"},
      {"tab before name", kXyZ,
       part("Content-Disposition: form-data;\tname=\"a\"\r\n", "v") + "--XyZ--",
       "a", "v"},
      {"parameter without a value", kXyZ,
       part("Content-Disposition: form-data; flag; name=\"a\"\r\n", "v") +
           "--XyZ--",
       "a", "v"},
      {"headerless part", kXyZ,
       "--XyZ\r\n\r\nlost\r\n" + part(kName + "\"a\"\r\n", "v") + "--XyZ--",
       "a", "v"},
      // Well-formed, though it names no field: the query string's count.
      {"only part headerless", kXyZ, "--XyZ\r\n\r\nlost\r\n--XyZ--", "a", "q",
       true, "a=q"},
      {"unterminated quoted name", kXyZ,
       part(kName + "\"a\r\n", "no") + part(kName + "\"a\"\r\n", "v") +
           "--XyZ--",
       "a", "v"},
      // Quoted names with escapes, as python3-requests and curl's
      // --form-escape write them; a backslash before any other byte is
      // itself, as browsers write names.
      {"escaped quote", kXyZ, part(kName + "\"a\\\"b\"\r\n", "v") + "--XyZ--",
       "a\"b", "v"},
      {"escaped quote, not its start", kXyZ,
       part(kName + "\"a\\\"b\"\r\n", "v") + "--XyZ--", "a\\", "<none>"},
      {"escaped backslash", kXyZ,
       part(kName + "\"a\\\\b\"\r\n", "v") + "--XyZ--", "a\\b", "v"},
      {"lone backslash", kXyZ, part(kName + "\"a\\b\"\r\n", "v") + "--XyZ--",
       "a\\b", "v"},
      // Only a quoted name has escapes.
      {"bare name keeps backslashes", kXyZ,
       part(kName + "a\\\"b\r\n", "v") + "--XyZ--", "a\\\"b", "v"},
      // A name matches whole.
      {"quoted name, a prefix", kXyZ,
       part(kName + "\"a\"\r\n", "v") + "--XyZ--", "ab", "<none>"},
      {"quoted name, longer", kXyZ,
       part(kName + "\"abc\"\r\n", "v") + "--XyZ--", "ab", "<none>"},
      {"escaped quote at the end", kXyZ,
       part(kName + "\"a\\\"\"; x=1\r\n", "v") + "--XyZ--", "a\"", "v"},
      {"filename* is a file part", kXyZ,
       part(kName + "\"a\"; filename*=UTF-8''x.txt\r\n", "file") + "--XyZ--",
       "a", "<none>"},
      {"empty name", kXyZ, part(kName + "\"\"\r\n", "v") + "--XyZ--", "",
       "<none>"},
      // Malformed bodies: no fields at all.
      {"no boundary", "multipart/form-data", two, "a", "<none>", false},
      {"empty boundary", "multipart/form-data; boundary=", two, "a", "<none>",
       false},
      {"boundary of 71", type71.c_str(), body70, "a", "<none>", false},
      {"escape in the boundary", "multipart/form-data; boundary=\"X\\yZ\"", two,
       "a", "<none>", false},
      {"type one letter off", "multipart/form-datX; boundary=XyZ", two, "a",
       "<none>", false},
      {"no final boundary", kXyZ, part(kName + "\"a\"\r\n", "one"), "a",
       "<none>"},
      {"cut in a part", kXyZ, "--XyZ\r\n" + kName + "\"a\"\r\n\r\non", "a",
       "<none>"},
      {"whole part, then a cut one", kXyZ,
       part(kName + "\"a\"\r\n", "one") + "--XyZ\r\n" + kName +
           "\"b\"\r\n\r\ncut",
       "a", "<none>"},
      {"headers never end", kXyZ, "--XyZ\r\n" + kName + "\"a\"", "a", "<none>"},
      {"other boundary", "multipart/form-data; boundary=Other", two, "a",
       "<none>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string length = std::to_string(c.body.size());
    EXPECT_EQ(load({"POST", c.type, length.c_str(), c.body, c.query}),
              c.read ? static_cast<long>(c.body.size()) : 0);
    EXPECT_EQ(value_of(c.name), c.expected);
  }
}

TEST(Multipart, BoundaryLengthIsLimited) {
  std::string_view b;
  const std::string b70(70, 'b');
  // The boundary is a view into the type, which must outlive it.
  const std::string plain = "multipart/form-data; boundary=" + b70;
  const std::string quoted = "multipart/form-data; boundary=\"" + b70 + "\"";
  EXPECT_TRUE(cgilib::multipart_boundary(plain, &b));
  EXPECT_EQ(b, b70);
  EXPECT_TRUE(cgilib::multipart_boundary(quoted, &b));
  EXPECT_EQ(b, b70);
  EXPECT_FALSE(cgilib::multipart_boundary(plain + "b", &b));
  EXPECT_FALSE(
      cgilib::multipart_boundary("multipart/form-data; boundary=\"\"", &b));
  EXPECT_FALSE(cgilib::multipart_boundary("text/plain; boundary=x", &b));
}

TEST(Multipart, NoLengthMeansNoBodyAndTheQueryCounts) {
  for (const char *length : {kUnset, "", "0"}) {
    SCOPED_TRACE(length ? length : "(unset)");
    EXPECT_EQ(load({"POST", kXyZ, length, "--XyZ--", "a=q"}), 0);
    EXPECT_EQ(value_of("a"), "q");
    // With no body, even a type without a boundary is no fault.
    load({"POST", "multipart/form-data", length, "", "a=q"});
    EXPECT_EQ(value_of("a"), "q");
  }
}

TEST(FieldLookup, EmptyNameNamesNoField) {
  for (const char *query : {"", "&", "=v", "&=v&a=1"}) {
    SCOPED_TRACE(query);
    load({"GET", kUnset, kUnset, "", query});
    EXPECT_EQ(value_of(""), "<none>");
  }
}

TEST(LoadRequest, ASecondRequestForgetsTheFirst) {
  load({"POST", kForm, "7", "b=1&c=2", "a=1"});
  ASSERT_EQ(value_of("b"), "1");
  load({"GET", kUnset, kUnset, "", "d=4"});
  EXPECT_EQ(value_of("a"), "<none>");
  EXPECT_EQ(value_of("b"), "<none>");
  EXPECT_EQ(value_of("d"), "4");
  const std::string mp = part(kName + "\"m\"\r\n", "x") + "--XyZ--";
  load({"POST", kXyZ, std::to_string(mp.size()).c_str(), mp, ""});
  ASSERT_EQ(value_of("m"), "x");
  load({"POST", kForm, "3", "n=5", ""});
  EXPECT_EQ(value_of("m"), "<none>");
  EXPECT_EQ(value_of("n"), "5");
}

// A body that reaches the program in two pieces, the second after a pause,
// as a slow client's does through a server that streams it.
TEST(PostBody, ArrivesInPiecesAndIsReadWhole) {
  const std::string body = "a=first&b=" + std::string(5000, 'y') + "&c=last";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(pipe_fds[0]);
    const std::size_t half = body.size() / 2;
    (void)!::write(pipe_fds[1], body.data(), half);
    ::usleep(200 * 1000);
    (void)!::write(pipe_fds[1], body.data() + half, body.size() - half);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ::setenv("REQUEST_METHOD", "POST", 1);
  ::setenv("CONTENT_TYPE", kForm, 1);
  ::setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  ::setenv("QUERY_STRING", "", 1);
  EXPECT_TRUE(cgilib::load_request(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(value_of("a"), "first");
  EXPECT_EQ(value_of("c"), "last");
}

// A writer that sends `sent` and then holds the pipe open until killed, as
// a client that announced more than it sends.
class StalledWriter {
 public:
  explicit StalledWriter(const std::string &sent) {
    if (::pipe(fds_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds_[0]);
      (void)!::write(fds_[1], sent.data(), sent.size());
      for (;;) ::pause();
    }
    ::close(fds_[1]);
  }
  ~StalledWriter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fds_[0]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  pid_t pid_;
};

void set_request(const char *method, const char *type, const char *length,
                 const char *query) {
  set_or_unset("REQUEST_METHOD", method);
  set_or_unset("CONTENT_TYPE", type);
  set_or_unset("CONTENT_LENGTH", length);
  ::setenv("QUERY_STRING", query, 1);
}

TEST(BodyDeadline, AStalledBodyIsGivenUpInTime) {
  const StalledWriter writer("cmd=x&");
  set_request("POST", kForm, "100", "a=q");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cgilib::load_request(writer.fd(), 300));
  const long ms = elapsed_ms(start);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(value_of("a"), "<none>");
  // The drain has no time left: it ends at once.
  const auto drained = std::chrono::steady_clock::now();
  cgilib::end_request(writer.fd());
  EXPECT_LT(elapsed_ms(drained), 200);
}

// A body that keeps coming, a byte at a time, still has its time in all,
// not a fresh wait for every byte.
TEST(BodyDeadline, ATricklingBodyHasItsTimeInAll) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(fds[0]);
    for (int i = 0; i < 60; ++i) {
      (void)!::write(fds[1], "x", 1);
      ::usleep(50 * 1000);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  set_request("POST", kForm, "60", "a=q");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cgilib::load_request(fds[0], 300));
  EXPECT_LT(elapsed_ms(start), 1500);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(fds[0]);
}

// Time spent to the last millisecond is time up: with none at all, not a
// byte is read, though the whole body is there.
TEST(BodyDeadline, NoTimeLeftReadsNothing) {
  FILE *body = std::tmpfile();
  std::fputs("a=1", body);
  std::fflush(body);
  ::lseek(fileno(body), 0, SEEK_SET);
  set_request("POST", kForm, "3", "");
  EXPECT_FALSE(cgilib::load_request(fileno(body), 0));
  EXPECT_EQ(::lseek(fileno(body), 0, SEEK_CUR), 0);
  set_request("POST", "text/plain", "3", "");
  EXPECT_TRUE(cgilib::load_request(fileno(body), 0));
  cgilib::end_request(fileno(body));
  EXPECT_EQ(::lseek(fileno(body), 0, SEEK_CUR), 0);
  std::fclose(body);
}

// The deadline's timer is the CGI library's only while it reads: before
// and after, the caller's SIGALRM handling and mask are as they were (here
// a handler and SIGALRM blocked, which must not keep the deadline from
// coming), and so is its timer: none, or a limit (as mini_httpd gives each
// CGI) running on less the time spent, or, due before the deadline, come.
int g_marker_alarms = 0;
void marker(int) { ++g_marker_alarms; }

long ms_of(const timeval &t) { return t.tv_sec * 1000L + t.tv_usec / 1000; }

TEST(BodyDeadline, LeavesTheCallersTimerAndSignalHandling) {
  struct sigaction mine = {};
  mine.sa_handler = marker;
  struct sigaction before;
  ASSERT_EQ(::sigaction(SIGALRM, &mine, &before), 0);
  sigset_t alarm, mask;
  ::sigemptyset(&alarm);
  ::sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &alarm, &mask), 0);
  const struct {
    const char *what;
    long limit_ms, interval_ms;  // the caller's timer (0: none)
    bool comes;                  // due before the deadline of 300 ms
  } cases[] = {
      {"no timer", 0, 0, false},
      {"a limit of 60 s, then every 7 s", 60000, 7000, false},
      {"a limit of 100 ms", 100, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    itimerval limit = {};
    limit.it_value.tv_sec = c.limit_ms / 1000;
    limit.it_value.tv_usec = c.limit_ms % 1000 * 1000;
    limit.it_interval.tv_sec = c.interval_ms / 1000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &limit, nullptr), 0);
    const StalledWriter writer("cmd=x&");
    set_request("POST", kForm, "100", "a=q");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cgilib::load_request(writer.fd(), 300));
    const long ms = elapsed_ms(start);
    EXPECT_GE(ms, c.comes ? 90 : 290);
    EXPECT_LT(ms, c.comes ? 290 : 5000);

    itimerval timer;
    ASSERT_EQ(::getitimer(ITIMER_REAL, &timer), 0);
    if (c.limit_ms == 0 || c.comes) {
      EXPECT_EQ(ms_of(timer.it_value), 0);
    } else {
      EXPECT_LE(ms_of(timer.it_value), c.limit_ms - ms + 50);
      EXPECT_GE(ms_of(timer.it_value), c.limit_ms - ms - 50);
    }
    EXPECT_EQ(ms_of(timer.it_interval), c.interval_ms);
    struct sigaction now;
    ASSERT_EQ(::sigaction(SIGALRM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, marker);
    sigset_t blocked, pending;
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(::sigismember(&blocked, SIGALRM), 1);
    // The limit that came is the caller's to take; none other is.
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGALRM), c.comes ? 1 : 0);
    if (c.comes) {
      const timespec now_ = {0, 0};
      EXPECT_EQ(::sigtimedwait(&alarm, nullptr, &now_), SIGALRM);
    }
    EXPECT_EQ(g_marker_alarms, 0);
    const itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
  // The drain keeps them as well.
  {
    const StalledWriter writer("0123456789");
    set_request("POST", "text/plain", "60000", "a=q");
    EXPECT_TRUE(cgilib::load_request(writer.fd(), 300));
    const auto start = std::chrono::steady_clock::now();
    cgilib::end_request(writer.fd());
    EXPECT_GE(elapsed_ms(start), 290);
    EXPECT_LT(elapsed_ms(start), 5000);
    itimerval timer;
    ASSERT_EQ(::getitimer(ITIMER_REAL, &timer), 0);
    EXPECT_EQ(ms_of(timer.it_value), 0);
    struct sigaction now;
    ASSERT_EQ(::sigaction(SIGALRM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, marker);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
}

TEST(BodyDeadline, TheDrainWaitsOnlyWhatIsLeft) {
  const StalledWriter writer("0123456789");
  set_request("POST", "text/plain", "60000", "a=q");
  EXPECT_TRUE(cgilib::load_request(writer.fd(), 300));
  EXPECT_EQ(value_of("a"), "q");
  const auto start = std::chrono::steady_clock::now();
  cgilib::end_request(writer.fd());
  const long ms = elapsed_ms(start);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 5000);
  // The fields are gone with the request.
  EXPECT_EQ(value_of("a"), "<none>");
}

// What is left of CONTENT_LENGTH is read by end_request, up to 16 MiB in
// all: the file offset shows how much.
TEST(Drain, TakesWhatIsLeftOfTheBodyUpTo16MiB) {
  const long mib16 = 16L * 1024 * 1024;
  const struct {
    const char *what;
    const char *method, *type, *length;
    long size;      // bytes on standard input
    long consumed;  // taken by the end
  } cases[] = {
      {"form body, read", "POST", kForm, "3", 10, 3},
      {"other type", "POST", "text/plain", "100000", 100000, 100000},
      {"other type, more follows", "POST", "text/plain", "100000", 100010,
       100000},
      {"GET body", "GET", kUnset, "100000", 100000, 100000},
      {"GET body, more follows", "GET", kUnset, "70000", 70010, 70000},
      {"one byte", "POST", "text/plain", "1", 1, 1},
      {"over the cap", "POST", kForm, "70000", 70000, 70000},
      {"16 MiB", "PUT", "text/plain", "16777216", mib16, mib16},
      {"past 16 MiB", "PUT", "text/plain", "16777217", mib16 + 1, mib16},
      {"huge length", "PUT", "text/plain", "99999999999999999999", mib16 + 1,
       mib16},
      {"shorter than told", "POST", "text/plain", "500", 20, 20},
      {"bad length", "POST", "text/plain", "-5", 20, 0},
      {"no length", "POST", "text/plain", kUnset, 20, 0},
      {"started by hand", kUnset, "text/plain", "20", 20, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_request(c.method, c.type, c.length, "");
    FILE *body = std::tmpfile();
    ASSERT_EQ(::ftruncate(fileno(body), c.size), 0);
    const auto start = std::chrono::steady_clock::now();
    cgilib::load_request(fileno(body));
    cgilib::end_request(fileno(body));
    EXPECT_EQ(::lseek(fileno(body), 0, SEEK_CUR), c.consumed);
    // The end of the input ends the drain: no wait for the 10 s deadline.
    EXPECT_LT(elapsed_ms(start), 5000);
    std::fclose(body);
  }
}

// HEAD: what follows the header block goes nowhere, until the request ends;
// a program that ends its header block twice gets the one sink, and the
// stream it replaced back at the end.
TEST(Head, TheBodyAfterTheHeaderBlockIsDropped) {
  const struct {
    const char *method;
    int headers;
  } cases[] = {{"HEAD", 1}, {"HEAD", 2}, {"GET", 1}};
  for (const auto &c : cases) {
    const char *method = c.method;
    SCOPED_TRACE(std::string(method) + " " + std::to_string(c.headers));
    set_request(method, kUnset, kUnset, "");
    cgilib::load_request(-1);
    FILE *out = std::tmpfile();
    cgiOut = out;
    std::fputs("Pragma: no-cache\r\n", cgiOut);
    for (int i = 0; i < c.headers; ++i) cgiHeaderContentType("text/xml");
    std::fputs("<body/>", cgiOut);
    std::fflush(cgiOut);
    const bool head = std::string(method) == "HEAD";
    EXPECT_EQ(cgiOut == out, !head);
    cgilib::end_request(-1);
    // The stream the sink replaced, whatever it was.
    EXPECT_EQ(cgiOut, out);
    std::rewind(out);
    char text[128] = {};
    (void)!std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    EXPECT_EQ(
        std::string(text),
        std::string("Pragma: no-cache\r\nContent-type: text/xml\r\n\r\n") +
            (head ? "" : "<body/>"));
    cgiOut = nullptr;
  }
}

}  // namespace
