// SHOWCONFIG and SENDCONFIG: the configuration file in chunks each way, and
// an upload put in place so that the file is never seen half written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "daemon/control/commands.h"
#include "daemon/log/log.h"
#include "daemon/platform/system.h"

namespace tarvex {

namespace {

constexpr size_t kSendChunk = 16383;  // the first message: 4 size bytes and 16379 file bytes
constexpr size_t kSizeField = 4;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reports an error (a write that failed late).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void put_u32(uint32_t v, uint8_t* out) {
  for (size_t i = 0; i < kSizeField; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* in) {
  return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

std::string folder_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Makes a rename into folder durable; a failure only weakens that.
void sync_folder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Receives the upload's messages into fd until total bytes are written.
bool receive_upload(CommandContext& ctx, int fd) {
  std::vector<uint8_t> buf(kUploadBufferSize);
  int n = control_receive(ctx.conn, buf.data(), kUploadBufferSize);
  if (n < static_cast<int>(kSizeField)) return false;
  const uint32_t total = get_u32(buf.data());
  uint64_t written = 0;
  size_t offset = kSizeField;
  for (;;) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n - offset, total - written));
    if (!write_all(fd, buf.data() + offset, take)) return false;
    written += take;
    if (written >= total) return true;
    n = control_receive(ctx.conn, buf.data(), kUploadBufferSize);
    if (n <= 0) return false;
    offset = 0;
  }
}

}  // namespace

std::string install_target(const std::string& config_path) {
  char resolved[PATH_MAX];
  if (realpath(config_path.c_str(), resolved)) return resolved;
  return config_path;
}

int send_config(CommandContext& ctx) {
  const std::string path = ctx.hooks.config_path();
  const sockaddr_in* peer = &ctx.conn.peer;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    log_message(kLogControl, peer, "can't open file %s\n", path.c_str());
    return 1;
  }
  off_t size = -1;
  if (fseeko(f.get(), 0, SEEK_END) == 0) size = ftello(f.get());
  if (size < 0 || static_cast<uint64_t>(size) > UINT32_MAX) {
    log_message(kLogControl, peer, "can't determine size of %s\n", path.c_str());
    return 1;
  }
  if (fseeko(f.get(), 0, SEEK_SET) != 0) return 1;
  std::vector<uint8_t> buf(kSendChunk);
  put_u32(static_cast<uint32_t>(size), buf.data());
  uint32_t remaining = static_cast<uint32_t>(size);
  size_t head = kSizeField;
  while (remaining > 0) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(remaining, kSendChunk - head));
    if (std::fread(buf.data() + head, 1, chunk, f.get()) != chunk) {
      log_message(kLogControl, peer, "Read error from %s\n", path.c_str());
      break;
    }
    if (control_send(ctx.conn, buf.data(), static_cast<int>(head + chunk)) != 0) {
      log_message(kLogControl, peer, "Cant send config line to remote\n");
      break;
    }
    log_message(9, peer, "sent %u of %u ... %d\n", chunk, remaining, static_cast<int>(head));
    remaining -= chunk;
    log_message(9, peer, "sent %u of %u\n", chunk, remaining);
    head = 0;
  }
  return remaining == 0 ? 0 : 1;
}

int receive_config(CommandContext& ctx, std::string* temp_name) {
  const sockaddr_in* peer = &ctx.conn.peer;
  // Beside the file it will replace: a rename does not cross file systems.
  const std::string folder = folder_of(install_target(ctx.hooks.config_path()));
  std::string name;
  if (platform::make_temp_file(&name, folder) != 0) {
    log_message(kLogConfig, peer, "Cant get temp filename\n");
    return 1;
  }
  Fd fd(open(name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    log_message(kLogConfig, peer, "Cant open temp filename '%s'\n", name.c_str());
    std::remove(name.c_str());
    return 1;
  }
  log_message(8, peer, "Temp file name is %s\n", name.c_str());
  bool ok = control_send_text(ctx.conn, "-150 Start Send config file.\\n") == 0 &&
            receive_upload(ctx, fd.get());
  ok = fd.close() && ok;
  if (!ok) {
    std::remove(name.c_str());
    return 1;
  }
  *temp_name = name;
  return 0;
}

int install_config(const std::string& temp_name, const std::string& config_path) {
  const std::string target = install_target(config_path);
  Fd fd(open(temp_name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    log_message(kLogConfig, nullptr, "Cant open temp filename '%s'\n", temp_name.c_str());
    std::remove(temp_name.c_str());
    return 1;
  }
  struct stat st {};
  bool ok = fstat(fd.get(), &st) == 0;
  // A size that is a multiple of 65536, also 0, gets CR LF appended.
  static const uint8_t kCrLf[2] = {13, 10};
  if (ok && st.st_size % 65536 == 0) ok = write_all(fd.get(), kCrLf, sizeof kCrLf);
  // The new file takes the old one's mode and, where allowed, its owner.
  struct stat old {};
  if (ok && stat(target.c_str(), &old) == 0) {
    fchmod(fd.get(), old.st_mode & 07777);
    (void)!fchown(fd.get(), old.st_uid, old.st_gid);
  }
  // Written completely and on disk before it takes the old file's name.
  ok = ok && fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  if (!ok) {
    log_message(kLogControl, nullptr, "Cant write to %s\n", config_path.c_str());
    std::remove(temp_name.c_str());
    return 1;
  }
  if (std::rename(temp_name.c_str(), target.c_str()) != 0) {
    std::remove(temp_name.c_str());
    return 1;
  }
  sync_folder(folder_of(target));
  return 0;
}

}  // namespace tarvex
