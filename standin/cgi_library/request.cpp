// The request as our CGI library holds it, and the cgic form operations
// over it.
#include "cgi_request.h"
#include "http_text.h"
#include "url_decode.h"

#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cgilib {
namespace {

enum class BodyKind { kNone, kUrlencoded, kMultipart };

struct Request {
  bool valid;
  bool head;
  std::string_view query;
  BodyKind kind;
  std::string_view body;
  std::string_view boundary;
  // Bytes of the body still on standard input, at most kDrainMax, and the
  // time left before the body's deadline.
  std::size_t unread;
  std::int64_t ms_to_deadline;
};

Request g_request;
char g_body[kBodyCap];

std::string_view env(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// CONTENT_LENGTH is plain decimal digits (RFC 3875); the value is checked
// against `cap` digit by digit, so no width of int can wrap. A value above
// `cap` gives cap + 1.
bool parse_length(std::string_view text, std::size_t cap, std::size_t *length) {
  std::size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (n <= cap) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  *length = n <= cap ? n : cap + 1;
  return true;
}

// The body's deadline is kept by an interval timer, so that reading costs
// one read(2) per piece the pipe gives, as cat's does: SIGALRM comes at the
// deadline and every 10 ms after it, ending a read begun just before (the
// flag tested, the read not yet waiting). Armed only while the body is
// read or drained; before the script runs the signal's handling and mask
// are as the program found them, and so is the timer: off, or a limit the
// server set (mini_httpd gives each CGI 300 s), running on less the time
// spent. Such a limit due first ends the reading, and then comes as the
// server meant it to.
volatile std::sig_atomic_t g_deadline_passed = 0;

void on_deadline(int) { g_deadline_passed = 1; }

std::int64_t micros(const timeval &t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

timeval from_micros(std::int64_t us) {
  timeval t = {};
  t.tv_sec = static_cast<time_t>(us / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return t;
}

class Deadline {
 public:
  // Arms the timer for `ms` (none left: the deadline has passed).
  explicit Deadline(std::int64_t ms) : ms_(ms) {
    g_deadline_passed = 1;
    if (ms <= 0) return;
    // No SA_RESTART: the signal must end a read that waits.
    struct sigaction on = {};
    on.sa_handler = on_deadline;
    ::sigemptyset(&on.sa_mask);
    if (::sigaction(SIGALRM, &on, &handling_) != 0) return;
    handled_ = true;
    sigset_t alarm;
    ::sigemptyset(&alarm);
    ::sigaddset(&alarm, SIGALRM);
    if (::sigprocmask(SIG_UNBLOCK, &alarm, &mask_) != 0) return;
    masked_ = true;
    if (::getitimer(ITIMER_REAL, &previous_) != 0) return;
    const std::int64_t limit = micros(previous_.it_value);
    armed_us_ = limit > 0 && limit < ms * 1000 ? limit : ms * 1000;
    itimerval timer = {};
    timer.it_value = from_micros(armed_us_);
    timer.it_interval = from_micros(std::int64_t{10} * 1000);
    g_deadline_passed = 0;
    armed_ = ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
    // Without the timer there is no deadline to keep: nothing is read.
    if (!armed_) g_deadline_passed = 1;
  }
  // Disarms it; puts back the server's limit, the signal's mask and
  // handling; keeps the time left for the drain.
  ~Deadline() {
    std::int64_t spent = 0;
    bool limit_due = false;
    if (armed_) {
      const itimerval off = {};
      itimerval left = {};
      (void)::setitimer(ITIMER_REAL, &off, &left);
      spent = g_deadline_passed ? armed_us_ : armed_us_ - micros(left.it_value);
      if (micros(previous_.it_value) > 0) {
        itimerval limit = previous_;
        const std::int64_t rest = micros(previous_.it_value) - spent;
        limit_due = rest <= 0;
        limit.it_value = limit_due ? previous_.it_interval : from_micros(rest);
        (void)::setitimer(ITIMER_REAL, &limit, nullptr);
      }
    }
    if (masked_) (void)::sigprocmask(SIG_SETMASK, &mask_, nullptr);
    if (handled_) (void)::sigaction(SIGALRM, &handling_, nullptr);
    const bool out_of_time =
        !armed_ || limit_due || (g_deadline_passed && armed_us_ == ms_ * 1000);
    const std::int64_t ms_left = ms_ - spent / 1000;
    g_request.ms_to_deadline = out_of_time || ms_left < 0 ? 0 : ms_left;
    if (limit_due) (void)::raise(SIGALRM);
  }
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;

 private:
  std::int64_t ms_;
  std::int64_t armed_us_ = 0;
  bool handled_ = false;
  bool masked_ = false;
  bool armed_ = false;
  struct sigaction handling_ = {};
  sigset_t mask_ = {};
  itimerval previous_ = {};
};

// Reads at most `size` bytes into `buffer` before the deadline. Returns
// what read(2) gives, or -1 once the deadline has passed.
ssize_t read_in_time(int fd, char *buffer, std::size_t size) {
  for (;;) {
    if (g_deadline_passed) return -1;
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// Reads `length` bytes into `buffer`; false when the body ends or fails
// first, or its time is up. Each byte read is one less to drain.
bool read_exactly(int fd, char *buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = read_in_time(fd, buffer + done, length - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
    g_request.unread -= static_cast<std::size_t>(got);
  }
  return true;
}

bool load(int body_fd) {
  g_request.query = env("QUERY_STRING");
  const std::string_view method = env("REQUEST_METHOD");
  // Started by hand: no body, and standard input is none of ours.
  if (method.empty()) return true;
  g_request.head = method == "HEAD";

  std::size_t length = 0;
  const bool plain_length =
      parse_length(env("CONTENT_LENGTH"), kDrainMax, &length);
  // Whatever becomes of the body, at most kDrainMax of it is taken.
  if (plain_length) g_request.unread = length > kDrainMax ? kDrainMax : length;

  const std::string_view type = env("CONTENT_TYPE");
  BodyKind kind;
  if (method != "POST") return true;
  if (iequals(media_type(type), "application/x-www-form-urlencoded"))
    kind = BodyKind::kUrlencoded;
  else if (iequals(media_type(type), "multipart/form-data"))
    kind = BodyKind::kMultipart;
  else
    return true;

  if (!plain_length || length > kBodyCap) return false;
  // No length, or a length of 0: no body, whatever the type.
  if (length == 0) return true;
  std::string_view boundary;
  if (kind == BodyKind::kMultipart && !multipart_boundary(type, &boundary))
    return false;
  bool whole;
  {
    const Deadline deadline(g_request.ms_to_deadline);
    whole = read_exactly(body_fd, g_body, length);
  }
  if (!whole) return false;
  const std::string_view body(g_body, length);
  if (kind == BodyKind::kMultipart && !multipart_valid(body, boundary))
    return false;

  g_request.kind = kind;
  g_request.body = body;
  g_request.boundary = boundary;
  return true;
}

}  // namespace

bool load_request(int body_fd, int body_ms) {
  g_request = Request{};
  g_request.ms_to_deadline = body_ms;
  g_request.valid = load(body_fd);
  return g_request.valid;
}

void end_request(int body_fd) {
  if (g_request.unread > 0) {
    const Deadline deadline(g_request.ms_to_deadline);
    while (g_request.unread > 0) {
      const std::size_t want =
          g_request.unread < sizeof g_body ? g_request.unread : sizeof g_body;
      const ssize_t got = read_in_time(body_fd, g_body, want);
      if (got <= 0) break;
      g_request.unread -= static_cast<std::size_t>(got);
    }
  }
  // The fields were views into the body, which the drain overwrote.
  g_request = Request{};
  end_response();
}

bool request_is_head() { return g_request.head; }

bool find_field(std::string_view name, Field *out) {
  // No field has an empty name.
  if (!g_request.valid || name.empty()) return false;
  if (urlencoded_find(g_request.query, name, out)) return true;
  switch (g_request.kind) {
    case BodyKind::kUrlencoded:
      return urlencoded_find(g_request.body, name, out);
    case BodyKind::kMultipart:
      return multipart_find(g_request.body, g_request.boundary, name, out);
    case BodyKind::kNone:
      break;
  }
  return false;
}

cgiFormResultType copy_value(const Field &field, char *result, int max) {
  const std::size_t room = max > 0 ? static_cast<std::size_t>(max) - 1 : 0;
  std::size_t written = 0;
  std::size_t pos = 0;
  while (pos < field.raw.size()) {
    const unsigned char c = field.urlencoded
                                ? url_decode_next(field.raw, &pos)
                                : static_cast<unsigned char>(field.raw[pos++]);
    if (c == '\r' || c == '\n') continue;
    if (written == room) {
      if (max > 0) result[written] = '\0';
      return cgiFormTruncated;
    }
    result[written++] = static_cast<char>(c);
  }
  if (max > 0) result[written] = '\0';
  return written > 0 ? cgiFormSuccess : cgiFormEmpty;
}

}  // namespace cgilib

cgiFormResultType cgiFormStringNoNewlines(const char *name, char *result,
                                          int max) {
  cgilib::Field field;
  if (!cgilib::find_field(name, &field)) {
    if (max > 0) result[0] = '\0';
    return cgiFormNotFound;
  }
  return cgilib::copy_value(field, result, max);
}
