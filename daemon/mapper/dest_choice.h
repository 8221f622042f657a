// Which destination group a mapper client gets, and in which order the
// group's hosts are tried.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "daemon/config/model.h"
#include "daemon/platform/endpoint.h"

namespace tarvex {

// The address-set test the mapper uses: 0 when addr_net is in the lists.
using AddressTest = int (*)(const platform::Endpoint& addr, const std::list<AddressRange>& ranges,
                            const std::list<HostPattern>& names);

// The group for a client, without the extension choice: for a client that
// logged in with a user name and password (auth_method 2) at a TCP mapper,
// the first group naming a login with exactly that user name whose address
// lists admit the client; otherwise (and failing that) the first group
// without logins that admits it. A method-2 client without a user name gets
// none. Returns the group or null.
const DestGroup* choose_dest_group(const MapperEntry& entry, uint8_t auth_method,
                                   const std::string* user_name,
                                   const platform::Endpoint& client_addr, AddressTest admits);

// Every host of the group once, in the order a connect tries them: from the
// first; with roundfrom last from the host that connected last (cursor);
// with roundfrom next from the one after it, wrapping round the ring.
std::vector<const DestHost*> dest_try_order(const DestGroup& group);

// Whether group is one of entry's groups (an extension's choice is only
// taken when it is).
bool group_of(const MapperEntry& entry, const void* group);

}  // namespace tarvex
