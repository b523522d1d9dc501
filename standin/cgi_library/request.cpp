// The request as our CGI library holds it, and the cgic operations over it.
#include "cgi_request.h"
#include "http_text.h"
#include "url_decode.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FILE *cgiOut = nullptr;

namespace cgilib {
namespace {

enum class BodyKind { kNone, kUrlencoded, kMultipart };

struct Request {
  bool valid;
  std::string_view query;
  BodyKind kind;
  std::string_view body;
  std::string_view boundary;
};

Request g_request;
char g_body[kBodyCap];

std::string_view env(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// CONTENT_LENGTH is plain decimal digits (RFC 3875); the value is checked
// against the cap digit by digit, so no width of int can wrap.
bool parse_length(std::string_view text, std::size_t *length) {
  std::size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > kBodyCap) return false;
  }
  *length = n;
  return true;
}

bool read_exactly(int fd, char *buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, buffer + done, length - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool load(int body_fd) {
  g_request.query = env("QUERY_STRING");
  if (env("REQUEST_METHOD") != "POST") return true;

  const std::string_view type = env("CONTENT_TYPE");
  std::string_view boundary;
  BodyKind kind;
  if (iequals(media_type(type), "application/x-www-form-urlencoded"))
    kind = BodyKind::kUrlencoded;
  else if (iequals(media_type(type), "multipart/form-data"))
    kind = BodyKind::kMultipart;
  else
    return true;

  // No length, or a length of 0: no body, whatever the type.
  std::size_t length = 0;
  if (!parse_length(env("CONTENT_LENGTH"), &length)) return false;
  if (length == 0) return true;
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

bool load_request(int body_fd) {
  g_request = Request{};
  g_request.valid = load(body_fd);
  return g_request.valid;
}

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

void cgiHeaderContentType(const char *mimeType) {
  std::fprintf(cgiOut, "Content-type: %s\r\n\r\n", mimeType);
}
