// One logged-in control connection to the daemon.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/control_protocol.h"
#include "tools/tarvexctl/ctl.h"
#include "tools/tarvexctl/replies.h"

namespace tarvexctl {

// A message that does not decode: another key, or a frame out of its place.
struct NotDecoded : Failure {
  using Failure::Failure;
};

// The daemon closed or reset the connection while an answer was awaited.
struct ConnectionClosed : Failure {
  using Failure::Failure;
};

// What a wait on the daemon is for, as its failure names it.
enum class Awaiting { kNothing, kGreeting, kLoginAnswer, kReply, kRest };

// The most a frame towards the daemon may hold: the login and commands,
// and the messages of an upload.
constexpr size_t kCommandRoom = tarvex::control::kCommandBufferSize - 2;
constexpr size_t kUploadRoom = tarvex::control::kUploadBufferSize - 2;

// Checks a host:port before anything else is asked for; throws Failure
// (usage) when it is none.
void check_server(const std::string& server);

class Connection {
 public:
  // Connects, exchanges greetings and logs in; throws Failure (connection
  // refused, time-out, key mismatch, login refused). key must outlive it.
  Connection(const Settings& s, const Module& m, const tarvex::SecretBytes& key,
             std::string_view password);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One message each way; throw Failure when the connection fails. room:
  // what the daemon's buffer for this message holds.
  void send(std::span<const uint8_t> text, size_t room = kCommandRoom);
  void send_command(std::string_view command);
  tarvex::SecretBytes receive(Awaiting a = Awaiting::kReply);
  // A message that must be a reply text.
  Reply receive_reply(Awaiting a = Awaiting::kReply);

  // Ends politely with QUIT; true when the daemon answered it. Errors are
  // ignored (the daemon may be gone); a second call does nothing.
  bool quit();
  // Whether the daemon has closed the connection, as it does after its
  // time-out: looked at without waiting.
  bool closed_by_daemon() const;
  const std::string& server() const { return server_; }
  // The latest command text sent ("" before the first).
  const std::string& last_command() const { return last_command_; }

 private:
  void read_exact(uint8_t* buf, size_t n, Awaiting a);
  void write_all(const uint8_t* buf, size_t n, Awaiting a);
  [[noreturn]] void lost(const std::string& what);
  [[noreturn]] void closed(const std::string& what);

  int fd_ = -1;
  int timeout_ms_;
  bool ended_ = false;
  std::string server_;
  std::string last_command_;
  const Module& module_;
  const tarvex::SecretBytes& key_;
  std::unique_ptr<tarvex::control::SessionKeys> keys_;
};

}  // namespace tarvexctl
