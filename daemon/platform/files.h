// Files that the daemon reads as its own input (configuration, included
// files, key files): opened without blocking on whatever the name turns out
// to be, and only when it is a regular file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tarvex::platform {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class OpenResult { kOpened, kCannotOpen, kNotRegular };

struct RegularFile {
  FilePtr file;      // set when kOpened
  int64_t size = 0;  // bytes, as the file system reports it at the open
  mode_t mode = 0;   // permission bits and file type
  int error = 0;     // errno of a failed open
};

// Opens path for reading. A FIFO, device, socket or folder is never read
// (and opening it never waits for a writer): kNotRegular.
OpenResult open_regular_file(const std::string& path, RegularFile* out);

}  // namespace tarvex::platform
