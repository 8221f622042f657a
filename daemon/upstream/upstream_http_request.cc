// The HTTP CONNECT request towards a proxy, with Basic proxy authorization
// when the entry has a login, a password and method 2.
#include <sodium.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/base64.h"
#include "daemon/config/model.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"

namespace tarvex {

namespace {

constexpr size_t kCredentialBuffer = 513;
constexpr const char* kAuthLine = "Proxy-Authorization: Basic ";

// Appends formatted text at *len; false when it does not fit.
[[gnu::format(printf, 4, 5)]] bool append(char* buf, size_t size, size_t* len, const char* format,
                                          ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf + *len, size - *len, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size - *len) return false;
  *len += n;
  return true;
}

// Base64 of "login:password" into encoded; false when it does not fit.
bool encode_credentials(const SocksServer& server, char (&encoded)[kCredentialBuffer]) {
  char plain[kCredentialBuffer];
  int n =
      std::snprintf(plain, sizeof plain, "%s:%s", server.login->c_str(), server.password->c_str());
  bool ok = n >= 0 && static_cast<size_t>(n) < sizeof plain &&
            base64_encode(std::span(reinterpret_cast<const uint8_t*>(plain), n), encoded,
                          sizeof encoded) >= 0;
  sodium_memzero(plain, sizeof plain);
  return ok;
}

}  // namespace

uint8_t upstream_http_request(ClientRecord& client) {
  const SocksServer& server = *client.own().next_server;
  char* req = reinterpret_cast<char*>(client.buffer.get());
  size_t size = client.buffer_size, len = 0;
  char ip[platform::kEndpointTextSize];
  if (!append(req, size, &len, "CONNECT %s:%u HTTP/1.0\r\n",
              platform::host_text(client.own().dest_addr, ip),
              platform::port_of(client.own().dest_addr)))
    return kReplyGeneralFailure;
  // Where the credential value lies in the request, to keep it out of the log.
  size_t secret_at = 0, secret_len = 0;
  if (server.login && server.password &&
      server_offers(server, wire::to_byte(wire::Method::kPassword))) {
    log_message(kLogTrace, &client, "Adding auth info to request\n");
    char encoded[kCredentialBuffer];
    if (!encode_credentials(server, encoded)) return kReplyGeneralFailure;
    bool ok = append(req, size, &len, "%s", kAuthLine);
    secret_at = len;
    ok = ok && append(req, size, &len, "%s\r\n", encoded);
    secret_len = std::strlen(encoded);
    sodium_memzero(encoded, sizeof encoded);
    if (!ok) return kReplyGeneralFailure;
  }
  if (!append(req, size, &len, "%s", "\r\n")) return kReplyGeneralFailure;
  std::string shown =
      secret_len == 0 ? std::string(req, len)
                      : std::string(req, secret_at) + "****" +
                            std::string(req + secret_at + secret_len, len - secret_at - secret_len);
  log_message(kLogTrace, &client, "Sending to proxy:\n%s", shown.c_str());
  int rc = upstream_send(client, len);
  sodium_memzero(req, len);
  return rc;
}

}  // namespace tarvex
