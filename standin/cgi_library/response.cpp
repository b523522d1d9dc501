// The response side of our CGI library: the response stream, the end of
// its header block, and for HEAD a stream that drops the body.
#include "cgi_request.h"

#include <cstdio>

FILE *cgiOut = nullptr;

namespace cgilib {
namespace {

// The response stream for the body of a HEAD request: takes every byte and
// keeps none.
ssize_t discard(void *, const char *, std::size_t size) {
  return static_cast<ssize_t>(size);
}

// The HEAD sink while it is `cgiOut`, and the stream it replaced.
FILE *g_sink = nullptr;
FILE *g_replaced = nullptr;

}  // namespace

void end_response() {
  if (g_sink == nullptr) return;
  std::fclose(g_sink);
  g_sink = nullptr;
  cgiOut = g_replaced;
  g_replaced = nullptr;
}

}  // namespace cgilib

void cgiHeaderContentType(const char *mimeType) {
  std::fprintf(cgiOut, "Content-type: %s\r\n\r\n", mimeType);
  // A HEAD request gets the header block alone (RFC 3875, 4.3.3): what the
  // program writes from here on goes nowhere. Not every server drops it.
  if (cgilib::request_is_head() && cgilib::g_sink == nullptr) {
    const cookie_io_functions_t io = {nullptr, cgilib::discard, nullptr,
                                      nullptr};
    cgilib::g_sink = ::fopencookie(nullptr, "w", io);
    if (cgilib::g_sink != nullptr) {
      cgilib::g_replaced = cgiOut;
      cgiOut = cgilib::g_sink;
    }
  }
}
