// Moves the lists of a successful reading into a new generation. Splicing
// keeps every entry at its address, so the references between entries (a
// rule's server, a group's logins) stay valid.
#include "daemon/config/reader.h"

namespace tarvex {

void install_parsed_lists(ParsedConfig& parsed, Generation* gen) {
  gen->auth_methods.splice(gen->auth_methods.end(), parsed.auth_methods);
  gen->servers.splice(gen->servers.end(), parsed.servers);
  gen->users.splice(gen->users.end(), parsed.users);
  gen->mappers.splice(gen->mappers.end(), parsed.mappers);
}

}  // namespace tarvex
