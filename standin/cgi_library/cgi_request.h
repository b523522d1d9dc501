// Our CGI library: how it reads the request and finds form fields.
//
// The request is read once, at start-up, from the CGI environment:
//   - QUERY_STRING is searched for every method.
//   - A POST body is read when CONTENT_TYPE is
//     application/x-www-form-urlencoded or multipart/form-data (text fields
//     only; a part with a filename is skipped). Any other body is not read.
//   - Exactly CONTENT_LENGTH bytes are read from standard input, never more.
//     A missing, empty or zero CONTENT_LENGTH means no body, for every
//     type, so the query string still counts. For a POST of one of those
//     two types, anything but plain decimal digits ("-1", "+5", " 5",
//     "0x10"), a length above kBodyCap, a body that ends before that
//     length, or a malformed multipart body makes the request unparseable.
//     Other methods and types read no body, so their CONTENT_LENGTH never
//     makes them unparseable: the query string counts.
//   - The body's deadline: reading it may take kBodyMs (10 s) in all,
//     waiting included; a body that has not arrived by then makes the
//     request unparseable. It is kept with the real-time interval timer
//     and SIGALRM, and only while a body is read or drained (one read(2)
//     for each piece the pipe gives); around that the caller's SIGALRM
//     handling, mask and timer are as they were (a timer the server set,
//     a CGI time limit, runs on less the time spent, and if it falls due
//     first it ends the reading and its SIGALRM comes).
//   - An unparseable request has no fields at all, query string included.
//   - Without REQUEST_METHOD (started by hand) only QUERY_STRING is used,
//     and standard input is never read.
//
// At the end of the request (end_request, after cgiMain), what is left of
// a body of CONTENT_LENGTH bytes (plain decimal digits; any other length is
// left unread) is read and dropped, whatever the method
// or type (a body of another type, the rest of one over the cap): servers
// that write the whole body to the program (nginx with fcgiwrap, Apache's
// mod_cgid) fail the request if it is left unread. At most kDrainMax
// (16 MiB) is taken, before the body's deadline. A request without a
// body costs nothing.
//
// For REQUEST_METHOD=HEAD the response is the header block alone:
// cgiHeaderContentType ends it, and what the program writes to `cgiOut`
// after that is dropped (RFC 3875, 4.3.3).
//
// Field lookup, done afresh at each call over the stored request:
//   - The query string is searched before the body; the first occurrence
//     of a name wins.
//   - URL-encoded names and values are percent-decoded, "+" is a space. A
//     "%" not followed by two hex digits stands for itself ("%zz" stays
//     "%zz"), as browsers read it.
//   - An occurrence whose name or value holds a NUL byte ("%00", or a NUL in
//     a multipart value) is ignored, as if it were not in the request, so
//     that no value is ever silently cut short.
//   - The empty name names no field.
//   - A multipart name may be a quoted string (name="a\"b" is a"b): \" and
//     \\ stand for " and \; a backslash before any other byte is itself,
//     as browsers write names. A part whose Content-Disposition has a
//     filename= or filename*= parameter is a file part, never a field.
#ifndef STANDIN_CGI_LIBRARY_CGI_REQUEST_H
#define STANDIN_CGI_LIBRARY_CGI_REQUEST_H

#include "cgic.h"

#include <cstddef>
#include <string_view>

namespace cgilib {

// Largest body read; a longer one is refused unread.
constexpr std::size_t kBodyCap = std::size_t{64} * 1024;
// Longest multipart boundary (RFC 2046).
constexpr std::size_t kBoundaryMax = 70;
// Most of a body taken in all, read or dropped.
constexpr std::size_t kDrainMax = std::size_t{16} * 1024 * 1024;
// The body's deadline: the time its reading and draining may take in all,
// in milliseconds.
constexpr int kBodyMs = 10 * 1000;

// A field value as it stands in the request, still encoded.
struct Field {
  std::string_view raw;
  bool urlencoded;
};

// Reads the request from the environment and, for a form POST, the body
// from `body_fd`. The body's deadline is `body_ms`: what its reading and
// its drain spend waiting, in all. Returns false when the
// request is unparseable (it then has no fields). Call again after
// changing the environment.
bool load_request(int body_fd, int body_ms = kBodyMs);

// Ends the request: drops what is left of its body on `body_fd`, before the
// body's deadline, and ends the response (end_response). No field can be
// found after it.
void end_request(int body_fd);

// True when the request loaded is a HEAD request.
bool request_is_head();

// Ends the response: for a HEAD request, `cgiOut` is again the stream that
// cgiHeaderContentType replaced with the one that drops the body.
void end_response();

// Finds `name` in the stored request (query string first, then body).
bool find_field(std::string_view name, Field *out);

// Finds the first usable occurrence of `name` in URL-encoded `text`.
bool urlencoded_find(std::string_view text, std::string_view name, Field *out);

// Takes the boundary out of a multipart/form-data CONTENT_TYPE value.
// False when there is none, or it is empty or longer than kBoundaryMax.
bool multipart_boundary(std::string_view content_type,
                        std::string_view *boundary);

// True when `body` is a complete multipart body, final boundary included.
bool multipart_valid(std::string_view body, std::string_view boundary);

// Finds the first usable text field `name` in a valid multipart body.
bool multipart_find(std::string_view body, std::string_view boundary,
                    std::string_view name, Field *out);

// Copies the decoded value of `field` into `result` as
// cgiFormStringNoNewlines does.
cgiFormResultType copy_value(const Field &field, char *result, int max);

}  // namespace cgilib

#endif
