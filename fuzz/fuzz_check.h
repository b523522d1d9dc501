// What the fuzz targets share: a check that stops the run on a broken
// property, and buffers placed so that one byte too many is caught.
#ifndef FUZZ_FUZZ_CHECK_H
#define FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                   #condition);                                                \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

// A heap block of exactly `size` bytes (AddressSanitizer guards its end),
// filled with `fill`.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::size_t size, char fill = '#')
      : size_(size), data_(static_cast<char *>(std::malloc(size ? size : 1))) {
    std::memset(data_, fill, size);
  }
  ~ExactBuffer() { std::free(data_); }
  ExactBuffer(const ExactBuffer &) = delete;
  ExactBuffer &operator=(const ExactBuffer &) = delete;
  char *get() { return data_; }
  std::size_t size() const { return size_; }
  // True when a NUL ends a string inside the buffer.
  bool terminated() const { return std::memchr(data_, '\0', size_) != nullptr; }

 private:
  std::size_t size_;
  char *data_;
};

// Splits `input` at its first `separator`: returns the part before and
// leaves the rest in `input`.
inline std::string take_until(std::string &input, char separator) {
  const std::size_t at = input.find(separator);
  std::string first = input.substr(0, at);
  input = at == std::string::npos ? std::string() : input.substr(at + 1);
  return first;
}

#endif
