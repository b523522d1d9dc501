// The URL-encoded and multipart parsers on their own.
//
// Input: a field name, a line feed, a multipart boundary, a line feed, then
// the text, parsed both as URL-encoded fields and as a multipart body.
#include "cgi_request.h"
#include "field_check.h"

namespace {

bool inside(std::string_view part, const std::string &whole) {
  return part.empty() ||
         (part.data() >= whole.data() &&
          part.data() + part.size() <= whole.data() + whole.size());
}

void check_value(const cgilib::Field &field, const std::string &text) {
  FUZZ_CHECK(inside(field.raw, text));
  (void)checked_value_length(field);
  for (const int max : {1, 3, 64}) {
    ExactBuffer out(static_cast<std::size_t>(max));
    cgilib::copy_value(field, out.get(), max);
    FUZZ_CHECK(out.terminated());
    const std::size_t n = std::strlen(out.get());
    FUZZ_CHECK(std::memchr(out.get(), '\r', n) == nullptr);
    FUZZ_CHECK(std::memchr(out.get(), '\n', n) == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const std::string name = take_until(text, '\n');
  const std::string boundary = take_until(text, '\n');

  cgilib::Field field;
  if (cgilib::urlencoded_find(text, name, &field)) check_value(field, text);

  std::string_view parsed;
  const std::string type = "multipart/form-data; boundary=" + boundary;
  if (!cgilib::multipart_boundary(type, &parsed)) return 0;
  FUZZ_CHECK(!parsed.empty() && parsed.size() <= cgilib::kBoundaryMax);
  // The library looks for fields only in bodies it has found valid.
  if (!cgilib::multipart_valid(text, parsed)) return 0;
  if (cgilib::multipart_find(text, parsed, name, &field)) {
    FUZZ_CHECK(!field.urlencoded);
    check_value(field, text);
  }
  return 0;
}
