// One control connection: its socket, its peer, and the keys of its messages.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/control_protocol.h"
#include "common/secret_bytes.h"
#include "daemon/platform/endpoint.h"

namespace tarvex {

// Receive buffers: the login and commands, and a configuration upload.
using control::kCommandBufferSize;
using control::kUploadBufferSize;

// How long the greeting and the login message may take together, whatever
// the Global time-out: a host that connects and stays silent holds a place
// among the connections waiting for their login no longer than this.
constexpr std::chrono::seconds kLoginTime{5};

struct ControlConnection {
  int socket = -1;
  platform::Endpoint peer{};
  // The rsa key in force when the connection opened; the connection keeps it
  // (and the keys made from it) when a load changes the key.
  SecretBytes static_key;
  std::unique_ptr<control::SessionKeys> keys;  // set by exchange_greetings
  // Until the login is answered, every receive ends by this time; after it
  // each frame has the Global time-out.
  std::optional<std::chrono::steady_clock::time_point> login_deadline;
  // A send failed or timed out, perhaps in the middle of a frame: nothing
  // more can be sent that the client could read.
  bool broken = false;
};

// Sends the daemon's greeting and reads the client's, each side's fresh
// nonce, and makes the connection's keys, within the login deadline. 0 or 1
// (logged).
int exchange_greetings(ControlConnection& c);

// Receives one frame into buf (size bytes) and decodes it: the text's
// length, its bytes at the start of buf, or -1. The frame must arrive
// completely within the Global time-out (before the login: by the login
// deadline).
int control_receive(ControlConnection& c, uint8_t* buf, int size);
// Encodes and sends count bytes as one frame; 0 or 1. On a broken
// connection it sends nothing and gives 1.
int control_send(ControlConnection& c, const uint8_t* bytes, int count);
// A reply text, sent with its zero byte.
int control_send_text(ControlConnection& c, const char* text);

}  // namespace tarvex
