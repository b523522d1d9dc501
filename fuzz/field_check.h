// A found field's value, decoded, as the request fuzzers check it.
#ifndef FUZZ_FIELD_CHECK_H
#define FUZZ_FIELD_CHECK_H

#include "cgi_request.h"
#include "fuzz_check.h"
#include "url_decode.h"

// Checks that the decoded value holds no NUL; returns how many of its bytes
// are neither CR nor LF, which is what a copy of it may hold.
inline std::size_t checked_value_length(const cgilib::Field &field) {
  std::size_t pos = 0;
  std::size_t length = 0;
  while (pos < field.raw.size()) {
    const unsigned char c = field.urlencoded
                                ? cgilib::url_decode_next(field.raw, &pos)
                                : static_cast<unsigned char>(field.raw[pos++]);
    FUZZ_CHECK(c != '\0');
    if (c != '\r' && c != '\n') ++length;
  }
  return length;
}

#endif
