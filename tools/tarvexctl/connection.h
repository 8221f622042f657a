// One logged-in control connection to the daemon.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/control_protocol.h"
#include "tools/tarvexctl/ctl.h"

namespace tarvexctl {

// A reply text of the daemon ("-201 Operation Complete"), without its zero byte.
struct Reply {
  std::string text;
  bool success() const { return text.size() >= 2 && text[0] == '-' && text[1] == '2'; }
  bool intermediate() const { return text.size() >= 2 && text[0] == '-' && text[1] == '1'; }
};

// A message that does not decode: another key, or a frame out of its place.
struct NotDecoded : Failure {
  using Failure::Failure;
};

class Connection {
 public:
  // Connects, exchanges greetings and logs in; throws Failure (connection
  // refused, time-out, key mismatch, login refused).
  Connection(const Settings& s, const Module& m, std::vector<uint8_t> key,
             const std::string& password);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One message each way; throw Failure when the connection fails.
  void send(std::span<const uint8_t> text);
  void send_command(std::string_view command);
  std::vector<uint8_t> receive();
  // A message that must be a reply text.
  Reply receive_reply();

  // Ends politely with QUIT; errors are ignored (the daemon may be gone).
  void quit();
  const std::string& server() const { return server_; }

 private:
  void read_exact(uint8_t* buf, size_t n, const char* what);
  void write_all(const uint8_t* buf, size_t n);
  [[noreturn]] void lost(const std::string& what);

  int fd_ = -1;
  int timeout_ms_;
  std::string server_;
  const Module& module_;
  std::vector<uint8_t> key_;
  std::unique_ptr<tarvex::control::SessionKeys> keys_;
};

// Whether a received message is a reply text: it begins with "-" and a
// digit, ends with its zero byte and holds no other.
bool is_reply(const std::vector<uint8_t>& message);

}  // namespace tarvexctl
