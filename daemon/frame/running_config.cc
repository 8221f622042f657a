// The configuration path in force, written where the service's reload check
// finds it: after a SWITCH the daemon runs with another file than the one
// its command line named.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/frame/frame_state.h"
#include "daemon/frame/process.h"
#include "daemon/log/log.h"
#include "daemon/platform/system.h"

namespace tarvex::frame {

namespace {

std::string record_file() {
  const char* file = std::getenv("TARVEX_RUNNING_CONFIG");
  return file ? file : "";
}

}  // namespace

void record_config_path() {
  const std::string file = record_file();
  if (file.empty()) return;
  std::error_code ec;
  // Absolute, so that the check finds it from any folder.
  std::string path = std::filesystem::absolute(config_path(), ec).string();
  if (ec) path = config_path();
  // Written whole under another name, then renamed: a reader never sees half a path.
  const std::string temp = file + ".new";
  errno = 0;
  FILE* f = std::fopen(temp.c_str(), "we");
  bool ok = f && std::fprintf(f, "%s\n", path.c_str()) > 0;
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    const int error = errno;
    std::remove(temp.c_str());
    log_message(kLogProcess, nullptr, "Cant write the configuration path to '%s': %s\n",
                file.c_str(), platform::error_text(error).c_str());
  }
}

void remove_config_path_record() {
  const std::string file = record_file();
  if (!file.empty()) std::remove(file.c_str());
}

}  // namespace tarvex::frame
