// Small pieces shared by the upstream steps.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tarvex {

struct ClientRecord;
struct SocksServer;

// Sends len bytes of the record's buffer on remote_socket; logs a failure.
// 0 or 1.
int upstream_send(ClientRecord& client, size_t len);

// Receives exactly wanted bytes on remote_socket into the record's buffer at
// offset, never more; true when they all arrived.
bool upstream_recv_exact(ClientRecord& client, int offset, int wanted);

// Whether method is among the server's configured methods.
bool server_offers(const SocksServer& server, uint8_t method);

// The local address of fd; logs a failure. 0 or 1.
int local_address(const ClientRecord& client, int fd, sockaddr_in* addr);

}  // namespace tarvex
