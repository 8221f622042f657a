// Choosing a mapper client's destination group and connecting to one of its
// hosts.
#pragma once

#include <netinet/in.h>

#include "daemon/config/model.h"

namespace tarvex {

struct ClientRecord;

// The extension's choice when it has one and the client a session, else the
// group choice by login and address; 0 with *group set, or 1.
int select_dest_group(const ClientRecord& client, const DestGroup** group);
// The host's address: dotted, or the first address of its name; with ipv6
// also an IPv6 address in brackets, or a name's IPv6 address when it has no
// IPv4 one. 0, or 1 when it does not resolve (within the name lookup limit)
// or is 0.0.0.0, 255.255.255.255, :: or link-local.
int resolve_dest_host(const DestHost& host, platform::Endpoint* addr, bool ipv6 = false);
// Tries the hosts of mapper_target round the ring until one connects (into
// remote_socket, directly or through next_server); 0, or 1 when none did.
int connect_mapper_dest(ClientRecord& client);

}  // namespace tarvex
