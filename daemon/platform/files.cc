#include "daemon/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::platform {

OpenResult open_regular_file(const std::string& path, RegularFile* out) {
  *out = RegularFile{};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out->error = errno;
    return OpenResult::kCannotOpen;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    out->error = errno;
    close(fd);
    return OpenResult::kCannotOpen;
  }
  out->mode = st.st_mode;
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return OpenResult::kNotRegular;
  }
  // Reads of a regular file never block; the flag is cleared all the same.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = fdopen(fd, "rb");
  if (!f) {
    out->error = errno;
    close(fd);
    return OpenResult::kCannotOpen;
  }
  out->file.reset(f);
  out->size = static_cast<int64_t>(st.st_size);
  return OpenResult::kOpened;
}

}  // namespace tarvex::platform
