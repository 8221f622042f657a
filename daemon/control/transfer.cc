// SHOWCONFIG and SENDCONFIG: the configuration file in chunks each way, and
// an upload put in place so that the file is never seen half written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/control/commands.h"
#include "daemon/control/upload_stream.h"
#include "daemon/log/log.h"
#include "daemon/platform/files.h"
#include "daemon/platform/system.h"

namespace tarvex {

namespace {

using control::kConfigChunk;
using control::kConfigSizeField;
using control::put_config_size;

// Receives the upload's messages into file until the stream is complete.
// After a failed write the rest is still received, and dropped, so that the
// client reads the refusal; a message that does not come or does not decode
// ends the upload at once. true when every byte came and was written.
bool receive_upload(CommandContext& ctx, platform::WritableFile& file, const std::string& name) {
  SecretBytes buf(kUploadBufferSize);  // the file holds password digests
  UploadStream upload;
  bool written = true;
  while (upload.wants_more()) {
    const int n = control_receive(ctx.conn, buf.data(), kUploadBufferSize);
    if (n < 0) {
      upload.lose();
      break;
    }
    const std::span<const uint8_t> data = upload.take({buf.data(), static_cast<size_t>(n)});
    if (written && !upload.failed() && !file.write_all(data)) {
      written = false;
      log_message(kLogConfig, &ctx.conn.peer, "Cant write temp file '%s': %s\n", name.c_str(),
                  platform::error_text(file.error()).c_str());
    }
  }
  return upload.complete() && written;
}

}  // namespace

// receive_config picks its folder from this path and install_config replaces the file at it, so
// both must resolve the name the same way.
std::string install_target(const std::string& config_path) {
  return platform::resolved_path(config_path);
}

int send_config(CommandContext& ctx) {
  const std::string path = ctx.hooks.config_path();
  const platform::Endpoint* peer = &ctx.conn.peer;
  // Opened as the configuration reader opens it: a FIFO in its place must
  // not hold the control thread.
  platform::RegularFile f;
  const platform::OpenResult opened = platform::open_regular_file(path, &f);
  if (opened == platform::OpenResult::kNotRegular)
    log_message(kLogControl, peer, "%s is not a regular file\n", path.c_str());
  if (opened != platform::OpenResult::kOpened) {
    log_message(kLogControl, peer, "can't open file %s\n", path.c_str());
    return 1;
  }
  if (f.size < 0 || static_cast<uint64_t>(f.size) > UINT32_MAX) {
    log_message(kLogControl, peer, "can't determine size of %s\n", path.c_str());
    return 1;
  }
  SecretBytes buf(kConfigChunk);  // the file holds password digests
  // Read straight into buf, as the key file is: no stream buffer keeps a copy.
  std::setvbuf(f.file.get(), nullptr, _IONBF, 0);
  put_config_size(static_cast<uint32_t>(f.size), buf.data());
  uint32_t remaining = static_cast<uint32_t>(f.size);
  size_t head = kConfigSizeField;
  while (remaining > 0) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(remaining, kConfigChunk - head));
    if (std::fread(buf.data() + head, 1, chunk, f.file.get()) != chunk) {
      log_message(kLogControl, peer, "Read error from %s\n", path.c_str());
      break;
    }
    if (control_send(ctx.conn, buf.data(), static_cast<int>(head + chunk)) != 0) {
      log_message(kLogControl, peer, "Cant send config line to remote\n");
      break;
    }
    log_message(kLogTrace, peer, "sent %u of %u ... %d\n", chunk, remaining,
                static_cast<int>(head));
    remaining -= chunk;
    log_message(kLogTrace, peer, "sent %u of %u\n", chunk, remaining);
    head = 0;
  }
  return remaining == 0 ? 0 : 1;
}

UploadResult receive_config(CommandContext& ctx, std::string* temp_name) {
  const platform::Endpoint* peer = &ctx.conn.peer;
  // Beside the file it will replace: a rename does not cross file systems.
  const std::string folder = platform::folder_of(install_target(ctx.hooks.config_path()));
  std::string name;
  if (platform::make_temp_file(&name, folder) != 0) {
    log_message(kLogConfig, peer, "Cant get temp filename\n");
    return UploadResult::kNotStarted;
  }
  platform::WritableFile file;
  if (file.open(name, platform::WritableFile::kTruncate) != 0) {
    log_message(kLogConfig, peer, "Cant open temp filename '%s'\n", name.c_str());
    std::remove(name.c_str());
    return UploadResult::kNotStarted;
  }
  log_message(kLogCheck, peer, "Temp file name is %s\n", name.c_str());
  bool ok = control_send_text(ctx.conn, "-150 Start Send config file.\\n") == 0 &&
            receive_upload(ctx, file, name);
  if (!file.close() && ok) {
    ok = false;
    log_message(kLogConfig, peer, "Cant write temp file '%s': %s\n", name.c_str(),
                platform::error_text(file.error()).c_str());
  }
  if (!ok) {
    std::remove(name.c_str());
    return UploadResult::kCut;
  }
  *temp_name = name;
  return UploadResult::kReceived;
}

int install_config(const std::string& temp_name, const std::string& config_path) {
  platform::WritableFile file;
  if (file.open(temp_name, platform::WritableFile::kAppend) != 0) {
    log_message(kLogConfig, nullptr, "Cant open temp filename '%s'\n", temp_name.c_str());
    std::remove(temp_name.c_str());
    return 1;
  }
  // A size that is a multiple of 65536, also 0, gets CR LF appended.
  static constexpr uint8_t kCrLf[2] = {13, 10};
  const int64_t size = file.size();
  bool ok = size >= 0;
  // 131072 bytes become 131074, while 131073 stay as they are. Append mode puts the pair after the
  // uploaded text.
  if (ok && size % 65536 == 0) ok = file.write_all(kCrLf);
  ok = file.close() && ok;
  const platform::ReplaceResult put =
      ok ? platform::replace_file(temp_name, install_target(config_path))
         : platform::ReplaceResult::kNotWritten;
  if (put == platform::ReplaceResult::kNotWritten)
    log_message(kLogControl, nullptr, "Cant write to %s\n", config_path.c_str());
  // Any other result removes the temporary file, so the caller has nothing to clean up after a
  // failure.
  if (put != platform::ReplaceResult::kReplaced) {
    std::remove(temp_name.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarvex
