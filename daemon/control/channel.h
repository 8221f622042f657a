// One control connection: its socket, its peer, and the keys of its messages.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/control_protocol.h"

namespace tarvex {

// Receive buffers: the login and commands, and a configuration upload.
constexpr int kCommandBufferSize = 1024;
constexpr int kUploadBufferSize = 32767;

struct ControlConnection {
  ControlConnection() = default;
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  int socket = -1;
  sockaddr_in peer{};
  // The rsa key in force when the connection opened; the connection keeps it
  // (and the keys made from it) when a load changes the key. Wiped at the end.
  std::vector<uint8_t> static_key;
  std::unique_ptr<control::SessionKeys> keys;  // set by exchange_greetings
  // A send failed or timed out, perhaps in the middle of a frame: nothing
  // more can be sent that the client could read.
  bool broken = false;
};

// Sends the daemon's greeting and reads the client's, each side's fresh
// nonce, and makes the connection's keys. 0 or 1 (logged).
int exchange_greetings(ControlConnection& c);

// Receives one frame into buf (size bytes) and decodes it: the decoded
// length, its bytes at the start of buf, or -1. The frame must arrive
// completely within the Global time-out.
int control_receive(ControlConnection& c, uint8_t* buf, int size);
// Encodes and sends count bytes as one frame; 0 or 1. On a broken
// connection it sends nothing and gives 1.
int control_send(ControlConnection& c, const uint8_t* bytes, int count);
// A reply text, sent with its zero byte.
int control_send_text(ControlConnection& c, const char* text);

}  // namespace tarvex
