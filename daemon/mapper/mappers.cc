// Port mappers as far as they exist: not built yet, so configured mappers are
// reported as not running and nothing is started.
#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"

namespace tarvex {

int start_mappers() {
  size_t n = current_generation()->mappers.size();
  if (n > 0)
    log_message(0, nullptr, "Port mappers are not available in this version: %zu ignored\n", n);
  return 0;
}

int clearmaplist() { return 0; }

// No mapper runs, so there are no mapper clients to list or cancel.
void for_each_mapper_client(const std::function<void(const MapperClientView&)>&) {}
bool cancel_mapper_client(int32_t) { return false; }

}  // namespace tarvex
