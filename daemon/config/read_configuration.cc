// Placeholder until the reader is built: every reading fails, and says why.
#include "daemon/config/reader.h"
#include "daemon/log/log.h"

namespace tarvex {

std::unique_ptr<ParsedConfig> read_configuration(const std::string& path) {
  log_message(kLogConfig, nullptr, "Configuration reader not available yet: %s not read\n",
              path.c_str());
  return nullptr;
}

}  // namespace tarvex
