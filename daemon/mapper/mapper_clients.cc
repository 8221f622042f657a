// No mapper runs yet, so there are no mapper clients to walk.
#include "daemon/mapper/mapper_clients.h"

namespace tarvex {

void for_each_mapper_client(const std::function<bool(const ClientListEntry&)>&) {}

}  // namespace tarvex
