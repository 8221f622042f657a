// The clients of the running mappers as the control commands see them.
#pragma once

#include <functional>

namespace tarvex {

struct ClientListEntry;

// Calls visit for every client of every running mapper: the mappers in the
// order of the mapper registry, each one's clients in its list's order. The
// walk holds mapper_list_mutex and, inside it, that mapper's clients_mutex
// while visit runs, so the record stays valid; visit may read the record
// (under its state_mutex) and cancel its sockets, and takes no other lock
// than those and log_mutex. A visit that returns false ends the walk.
void for_each_mapper_client(const std::function<bool(const ClientListEntry&)>& visit);

}  // namespace tarvex
