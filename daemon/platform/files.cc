#include "daemon/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "daemon/platform/system.h"

namespace tarvex::platform {

namespace {

// Makes a rename into folder durable; a failure only weakens that.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

// Whether someone other than root and this process's user may write folder
// (one whose state cannot be read counts as such).
bool writable_by_others(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return st.st_uid != 0 && st.st_uid != geteuid();
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string folder_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

OpenResult open_regular_file(const std::string& path, RegularFile* out) {
  *out = RegularFile{};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

std::string open_failure_text(const std::string& path, OpenResult result, const RegularFile& f) {
  if (result == OpenResult::kNotRegular) return path + " is not a regular file";
  if (result == OpenResult::kCannotOpen) return path + " cannot be read: " + error_text(f.error);
  return "";
}

bool others_may_read(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

bool file_facts(const std::string& path, FileFacts* out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  out->size = st.st_size;
  out->modified = st.st_mtime;
  return true;
}

WritableFile::~WritableFile() { close(); }

int WritableFile::open(const std::string& path, Mode mode) {
  close();
  const int how = mode == kAppend ? O_APPEND : O_TRUNC;
  // Without O_CREAT a missing file is an error (ENOENT), not a new file.
  fd_ = ::open(path.c_str(), O_WRONLY | how | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  return fd_ < 0 ? errno : 0;
}

int WritableFile::create(const std::string& path) {
  close();
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  // Emptied only once it is known to be a regular file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666);
  if (fd_ < 0) return errno;
  struct stat st {};
  int error = 0;
  // NOLINTNEXTLINE(bugprone-branch-clone): two calls that fail with their errno, a test between
  if (fstat(fd_, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (ftruncate(fd_, 0) != 0) {
    error = errno;
  }
  if (error != 0) close();
  return error;
}

bool WritableFile::write_all(std::span<const uint8_t> data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    const ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error_ = w < 0 ? errno : ENOSPC;  // nothing written, and no reason given
      return false;
    }
    data = data.subspan(static_cast<size_t>(w));
  }
  return true;
}

int64_t WritableFile::size() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool WritableFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0 || ::close(fd) == 0) return true;
  error_ = errno;
  return false;
}

AppendFile open_append_file(const std::string& path) {
  AppendFile out;
  const bool shared = writable_by_others(folder_of(path));
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0), 0666);
  if (fd < 0) {
    out.error = errno;
    out.shared_link = shared && out.error == ELOOP && is_symlink(path);
    return out;
  }
  std::FILE* f = fdopen(fd, "a");
  if (!f) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  out.file.reset(f);
  return out;
}

ReplaceResult replace_file(const std::string& temp, const std::string& target) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ReplaceResult::kNotWritten;
  struct stat old {};
  if (stat(target.c_str(), &old) == 0) {
    // The mask drops the file type: 0100640 becomes 0640. Without an old target, temp keeps its
    // own mode.
    fchmod(fd, old.st_mode & 07777);
    (void)!fchown(fd, old.st_uid, old.st_gid);  // allowed to root only, mostly
  }
  // Written completely and on disk before it takes the old file's name.
  bool ok = fsync(fd) == 0;
  // The close stands first so that it runs even after a failed fsync.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return ReplaceResult::kNotWritten;
  if (rename(temp.c_str(), target.c_str()) != 0) return ReplaceResult::kNotRenamed;
  sync_folder(folder_of(target));
  return ReplaceResult::kReplaced;
}

std::string resolved_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  return path;
}

}  // namespace tarvex::platform
