// The request as our CGI library holds it, and the cgic form operations
// over it.
#include "cgi_request.h"
#include "http_text.h"
#include "url_decode.h"

#include <poll.h>
#include <sys/times.h>
#include <unistd.h>
#include <cerrno>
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

// The ticks since boot, from times(2): a clock that only goes forward, and
// one every C library of the device has (clock_gettime is in glibc's libc
// only since 2.17). The unsigned difference of two readings survives its
// wrap.
unsigned long ticks() {
  tms unused;
  return static_cast<unsigned long>(::times(&unused));
}

std::int64_t ms_between(unsigned long from, unsigned long to) {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t elapsed = to - from;
  return static_cast<std::int64_t>(elapsed * 1000 /
                                   static_cast<std::uint64_t>(per_second));
}

// Reads at most `size` bytes into `buffer`, waiting no later than the
// body's deadline. Returns what read(2) gives, or -1 once the deadline has
// come (a time left of 0 included).
ssize_t read_in_time(int fd, char *buffer, std::size_t size) {
  for (;;) {
    if (g_request.ms_to_deadline <= 0) return -1;
    const unsigned long start = ticks();
    pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(g_request.ms_to_deadline));
    g_request.ms_to_deadline -= ms_between(start, ticks());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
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
  if (!read_exactly(body_fd, g_body, length)) return false;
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
  while (g_request.unread > 0) {
    const std::size_t want =
        g_request.unread < sizeof g_body ? g_request.unread : sizeof g_body;
    const ssize_t got = read_in_time(body_fd, g_body, want);
    if (got <= 0) break;
    g_request.unread -= static_cast<std::size_t>(got);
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
