// The request layer as a whole: a CGI environment and body made from the
// input, every field then read back at several buffer sizes.
//
// Input: a flags byte (bit n unsets variable n), then REQUEST_METHOD,
// CONTENT_TYPE, CONTENT_LENGTH and QUERY_STRING, one per line, then the
// body.
#include "cgi_request.h"
#include "cgic.h"
#include "field_check.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

int body_fd() {
  static const int fd = memfd_create("body", 0);
  return fd;
}

// Sets `name` to `value` through a buffer of our own: setenv() keeps every
// value it was ever given, which a fuzzer would grow without end.
void set_variable(unsigned slot, const char *name, const std::string &value) {
  static char buffers[4][16384];
  char *buffer = buffers[slot];
  std::snprintf(buffer, sizeof buffers[slot], "%s=%s", name, value.c_str());
  ::putenv(buffer);
}

// A field's value never holds a NUL: such an occurrence is ignored.
void check_field(const char *name) {
  cgilib::Field field;
  if (!cgilib::find_field(name, &field)) return;
  const std::size_t length = checked_value_length(field);

  for (const int max : {0, 1, 2, 16, 128, 4096}) {
    ExactBuffer out(static_cast<std::size_t>(max));
    const cgiFormResultType r = cgiFormStringNoNewlines(name, out.get(), max);
    if (max == 0) {
      FUZZ_CHECK(r == (length ? cgiFormTruncated : cgiFormEmpty));
      continue;
    }
    FUZZ_CHECK(out.terminated());
    const std::size_t n = std::strlen(out.get());
    FUZZ_CHECK(std::memchr(out.get(), '\r', n) == nullptr);
    FUZZ_CHECK(std::memchr(out.get(), '\n', n) == nullptr);
    FUZZ_CHECK(n == std::min(length, static_cast<std::size_t>(max - 1)));
    FUZZ_CHECK(r == (length >= static_cast<std::size_t>(max) ? cgiFormTruncated
                     : length                                ? cgiFormSuccess
                                                             : cgiFormEmpty));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  const char *const names[] = {"REQUEST_METHOD", "CONTENT_TYPE",
                               "CONTENT_LENGTH", "QUERY_STRING"};
  std::string query;
  for (unsigned i = 0; i < 4; ++i) {
    const std::string value = take_until(rest, '\n');
    if (i == 3) query = value;
    if (flags & (1u << i))
      ::unsetenv(names[i]);
    else
      set_variable(i, names[i], value);
  }
  const int fd = body_fd();
  (void)!::ftruncate(fd, 0);
  (void)!::pwrite(fd, rest.data(), rest.size(), 0);
  ::lseek(fd, 0, SEEK_SET);

  cgilib::load_request(fd);
  // Never more than CONTENT_LENGTH, and never past the cap.
  FUZZ_CHECK(static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR)) <=
             cgilib::kBodyCap);

  check_field("cmd");
  check_field("");
  // The first name as the query string spells it, still encoded.
  check_field(query.substr(0, query.find_first_of("=&")).c_str());

  // What is left is taken: never more than 16 MiB, nor than the body.
  cgilib::end_request(fd);
  const auto taken = static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR));
  FUZZ_CHECK(taken <= cgilib::kDrainMax && taken <= rest.size());
  FUZZ_CHECK(!cgilib::find_field("cmd", nullptr));
  return 0;
}
