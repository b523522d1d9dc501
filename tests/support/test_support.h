// Small helpers shared by the tests: temporary folders, files, descriptors.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

#include <cstdio>
#include <string>

namespace testing_support {

// A fresh folder under $TMPDIR (or /tmp), or under `base`, removed with
// all it holds.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const char *base);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &content,
                int mode = 0644);
// The whole file, or "<missing>" when it cannot be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// Number of descriptors open in this process.
int open_fd_count();

// The program's whole answer to "cgi_SC_ready" when the device reports
// `state`: the three header lines, the blank line, the 71-to-80-byte body.
std::string expected_response(const std::string &state);

// Everything written to the stream since it was opened.
std::string stream_contents(FILE *stream);

}  // namespace testing_support

#endif
