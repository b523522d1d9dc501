// Owners of the FILE and DIR streams the helpers open, so that each is
// closed on every path.
#ifndef COMMON_STREAM_HANDLE_H
#define COMMON_STREAM_HANDLE_H

#include <dirent.h>
#include <cstdio>
#include <memory>

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

#endif
