// Files that the daemon reads as its own input (configuration, included
// files, key files): opened without blocking on whatever the name turns out
// to be, and only when it is a regular file. And a file written whole to take
// another one's place (the configuration a control client sends).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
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
  int error = 0;     // errno value when kCannotOpen
};

// Opens path for reading. A FIFO, device, socket or folder is never read
// (and opening it never waits for a writer): kNotRegular.
OpenResult open_regular_file(const std::string& path, RegularFile* out);

// Why open_regular_file did not open path ("PATH is not a regular file",
// "PATH cannot be read: Permission denied"), or "" when it did.
std::string open_failure_text(const std::string& path, OpenResult result, const RegularFile& f);

// Whether the file at path exists and its mode lets every user read it.
bool others_may_read(const std::string& path);

// The size and last change of the file at path (symbolic links followed),
// or false when it cannot be looked at.
struct FileFacts {
  int64_t size = 0;
  time_t modified = 0;
};
bool file_facts(const std::string& path, FileFacts* out);

// A file opened for writing, never through a symbolic link; closed with the
// object at the latest.
class WritableFile {
 public:
  enum Mode { kTruncate, kAppend };
  WritableFile() = default;
  ~WritableFile();
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // An existing file (a temporary one from make_temp_file). 0 or errno.
  [[nodiscard]] int open(const std::string& path, Mode mode);
  // The regular file path, created (0666 less the umask) or emptied, where
  // anybody who may write its folder could have planted a link to another
  // file: 0; ELOOP for a symbolic link; another errno otherwise, also for a
  // FIFO, device or folder (EINVAL, or ENXIO for a FIFO nobody reads), whose
  // opening never waits.
  [[nodiscard]] int create(const std::string& path);
  [[nodiscard]] bool write_all(std::span<const uint8_t> data);
  // Its size now, or -1.
  int64_t size() const;
  // false when the close reports an error (a write that failed late).
  bool close();
  // The errno value of the last write or close that failed, 0 when none did.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A file opened for appending, created when missing (0666 less the umask).
struct AppendFile {
  FilePtr file;              // set when opened
  int error = 0;             // errno otherwise
  bool shared_link = false;  // path is a symbolic link in a folder others may write
};
// A symbolic link is followed only in a folder that nobody but root and this
// process's user may write (its owner is one of them, neither group nor
// others may write it, sticky or not): anywhere else anybody could have
// planted it, to have this process write where it may and they may not.
AppendFile open_append_file(const std::string& path);

enum class ReplaceResult { kReplaced, kNotWritten, kNotRenamed };

// Puts the finished file temp in target's place, so that target is never
// seen half written: temp takes target's permission bits and, where allowed,
// its owner, goes to disk, and is renamed over target; the folder is then
// synced so that the rename outlasts a crash. temp must be in target's file
// system (make it in target's folder). On failure temp is left where it is.
ReplaceResult replace_file(const std::string& temp, const std::string& target);

// The folder path is in ("." for a bare name).
std::string folder_of(const std::string& path);

// path with its symbolic links followed, absolute; path itself when it does
// not resolve.
std::string resolved_path(const std::string& path);

}  // namespace tarvex::platform
