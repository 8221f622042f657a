// The login and the command loop of one control connection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "daemon/control/channel.h"
#include "daemon/control/control.h"

namespace tarvex {

// How a connection's login went.
enum class LoginOutcome {
  kPassed,         // name and password right: the session may begin
  kRefused,        // no right login message: to be answered with "-500"
  kNoGreeting,     // no usable greeting: no answer the client could read
  kNotConfigured,  // no control login or password in force
};

// How a session ended: the connection alone, or the process with exit_code.
struct SessionEnd {
  enum class Outcome : uint8_t { kConnectionEnds, kProcessEnds } outcome = Outcome::kConnectionEnds;
  int exit_code = 0;
};

// Whether a login text (up to its zero byte) is right: the name exactly,
// the password by its digest. Both are compared in full whatever the other
// gives.
bool login_matches(std::string_view text, std::string_view login, std::span<const uint8_t> digest);
// Receives the login message into buf (kCommandBufferSize bytes); 0 when
// the name and password are right, else 1.
int control_login(ControlConnection& c, uint8_t* buf);
// The greetings and the login message, all by c.login_deadline; a refusal
// is logged here.
LoginOutcome control_handshake(ControlConnection& c);
// A logged-in connection whose turn has come: "-200", then command after
// command.
SessionEnd control_session(ControlConnection& c, const ControlHooks& hooks);

}  // namespace tarvex
