// The login and the command loop of one control connection.
#pragma once

#include <cstdint>

#include "daemon/control/channel.h"
#include "daemon/control/control.h"

namespace tarvex {

// How a connection ended. action: 0 = accept the next one, 4 = end the
// process with exit_code. login_refused: the greeting or the login failed,
// which holds back the next connection.
struct SessionEnd {
  int action = 0;
  int exit_code = 0;
  bool login_refused = false;
};

// Receives the login message into buf (kCommandBufferSize bytes); 0 when
// the name and password are right, else 1.
int control_login(ControlConnection& c, uint8_t* buf);
// The greetings, the login and the command loop on an accepted connection.
SessionEnd control_session(ControlConnection& c, const ControlHooks& hooks);

}  // namespace tarvex
