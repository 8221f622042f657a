// One control connection from its greeting to its end: the login, then
// command after command.
#include "daemon/control/session.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "common/sha256.h"
#include "daemon/config/generation.h"
#include "daemon/control/commands.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"

namespace tarvex {

namespace {

// Waits for the next command; false (logged) on failure or time-out.
bool wait_command(const ControlConnection& c) {
  const int fds[1] = {c.socket};
  bool ready[1] = {false};
  // Interrupted waits are retried inside; a failure with 10004 means the
  // socket was cancelled.
  int n = platform::wait_readable(fds, current_generation()->globals.timeout, ready);
  if (n < 0) {
    log_message(kLogSocket, &c.peer, "select() error %s\n", last_socket_error_text());
    return false;
  }
  if (n == 0) {
    log_message(kLogSocket, &c.peer, "timeout waiting data for/from control client\n");
    return false;
  }
  return true;
}

}  // namespace

bool login_matches(std::string_view text, std::string_view login, std::span<const uint8_t> digest) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = text.substr(0, colon);
  std::string_view password = text.substr(colon + 1);
  bool name_ok =
      name.size() == login.size() && sodium_memcmp(name.data(), login.data(), login.size()) == 0;
  bool password_ok = digest_matches(digest, password);
  return name_ok && password_ok;
}

int control_login(ControlConnection& c, uint8_t* buf) {
  int n = control_receive(c, buf, kCommandBufferSize);
  if (n < 0) return 1;
  buf[n] = 0;
  auto g = current_generation();
  bool ok = g->globals.controllogin && g->globals.control_digest &&
            login_matches(reinterpret_cast<const char*>(buf), *g->globals.controllogin,
                          *g->globals.control_digest);
  sodium_memzero(buf, kCommandBufferSize);
  return ok ? 0 : 1;
}

LoginOutcome control_handshake(ControlConnection& c) {
  {
    auto g = current_generation();
    if (!g->globals.controllogin || !g->globals.control_digest || !g->globals.rsa_key) {
      log_message(kLogControl, &c.peer, "Control login or password is NULL. Bailing out\n");
      return LoginOutcome::kNotConfigured;
    }
    c.static_key = *g->globals.rsa_key;
  }
  if (exchange_greetings(c) != 0) {
    log_message(kLogControl, &c.peer, " Error in authentication\n");
    return LoginOutcome::kNoGreeting;
  }
  uint8_t buf[kCommandBufferSize];
  if (control_login(c, buf) != 0) {
    log_message(kLogControl, &c.peer, " Error in authentication\n");
    return LoginOutcome::kRefused;
  }
  return LoginOutcome::kPassed;
}

SessionEnd control_session(ControlConnection& c, const ControlHooks& hooks) {
  SessionEnd end;
  // From here on every wait is the Global time-out's, sends included.
  c.login_deadline.reset();
  if (platform::sock_set_send_timeout(c.socket, current_generation()->globals.timeout) != 0) {
    log_message(kLogSocket, &c.peer, "setsockopt() error %s\n", last_socket_error_text());
    return end;
  }
  log_message(kLogNotable, &c.peer, "Auth of control connection ok\n");
  if (control_send_text(c, "-200 Authentication ok") != 0) return end;

  uint8_t buf[kCommandBufferSize];
  CommandContext ctx{c, hooks};
  for (;;) {
    if (!wait_command(c)) return end;
    int n = control_receive(c, buf, kCommandBufferSize);
    if (n < 0) {
      log_message(kLogSocket, &c.peer, "Error in receiving control command\n");
      return end;
    }
    buf[n] = 0;
    char* text = reinterpret_cast<char*>(buf);
    int reply_len = kCommandBufferSize;
    const CommandAction action = control_dispatch(ctx, text, &reply_len);
    control_send(c, buf, reply_len);
    // After a failed send the client cannot read what follows: only a
    // shutdown still goes ahead.
    if (action == CommandAction::kNext && !c.broken) continue;
    if (action == CommandAction::kShutdown) {
      end.outcome = SessionEnd::Outcome::kProcessEnds;
      end.exit_code = ctx.exit_code;
    }
    return end;
  }
}

}  // namespace tarvex
