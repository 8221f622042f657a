// Frames of the control connection: the greetings, then every message
// encoded by the rsa module with the key of its place in the connection.
#include "daemon/control/channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "daemon/config/generation.h"
#include "daemon/config/rsa_module.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

// The whole frame must come within this: a client that sends a byte now and
// then must not hold its connection's thread for longer than the time-out.
// Before the login the connection's own deadline holds instead.
class Deadline {
 public:
  explicit Deadline(const ControlConnection& c) {
    if (c.login_deadline) {
      end_ = *c.login_deadline;
      return;
    }
    int32_t t = current_generation()->globals.timeout;
    unlimited_ = t < 0;
    end_ = Clock::now() + std::chrono::milliseconds(unlimited_ ? 0 : t);
  }
  int left_ms() const {
    if (unlimited_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  bool unlimited_ = false;
  Clock::time_point end_;
};

// Receives exactly n bytes; n, or -1 (logged as the SOCKS receive logs).
int receive_exact(const ControlConnection& c, uint8_t* buf, int n, const Deadline& deadline) {
  log_message(kLogStep, &c.peer, "Requesting %d bytes or %x char\n", n, 0);
  int total = 0;
  while (total < n) {
    const int fds[1] = {c.socket};
    bool ready[1] = {false};
    int w = platform::wait_readable(fds, deadline.left_ms(), ready);
    if (w < 0) {
      log_message(kLogSocket, &c.peer, "select() error %s", last_socket_error_text());
      return -1;
    }
    if (w == 0) {
      log_message(kLogSocket, &c.peer, "timeout waiting data for/from client\n");
      return -1;
    }
    ssize_t r = platform::sock_recv(c.socket, buf + total, static_cast<size_t>(n - total));
    if (r < 0) {
      log_message(kLogSocket, &c.peer, "recv() error %s\n", last_socket_error_text());
      return -1;
    }
    if (r == 0) {
      log_message(kLogNotable, &c.peer, "Peer broke connection\n");
      return -1;
    }
    total += static_cast<int>(r);
    log_message(kLogStep, &c.peer, "Received %d bytes / %d total\n", static_cast<int>(r), total);
  }
  return total;
}

void not_enough(const ControlConnection& c) {
  log_message(kLogSocket, &c.peer, "Cant receive enough bytes from control socket\n");
}

}  // namespace

int exchange_greetings(ControlConnection& c) {
  const control::Nonce own = control::random_nonce();
  const auto greeting = control::make_greeting(own);
  // A client that does not read must not hold its thread in a send either.
  const Deadline deadline(c);
  if (platform::sock_set_send_timeout(c.socket, std::max(deadline.left_ms(), 1)) != 0 ||
      platform::sock_send(c.socket, greeting.data(), greeting.size()) < 0) {
    log_message(kLogSocket, &c.peer, "send() error %s\n", last_socket_error_text());
    c.broken = true;
    return 1;
  }
  uint8_t header[control::kFrameHeaderSize];
  if (receive_exact(c, header, sizeof header, deadline) != sizeof header) {
    not_enough(c);
    return 1;
  }
  // Checked before the body is read: anything but a greeting ends here.
  uint8_t body[control::kGreetingBodySize];
  control::Nonce theirs{};
  const int version = control::frame_length(header) == sizeof body &&
                              receive_exact(c, body, sizeof body, deadline) == sizeof body
                          ? control::greeting_version(body, &theirs)
                          : -1;
  if (version < 0) {
    log_message(kLogControl, &c.peer, "Wrong control greeting\n");
    return 1;
  }
  if (version != control::kProtocolVersion) {
    log_message(kLogControl, &c.peer, "Control client speaks protocol version %d, not %d\n",
                version, control::kProtocolVersion);
    return 1;
  }
  c.keys = std::make_unique<control::SessionKeys>(c.static_key, own, theirs,
                                                  control::Direction::kToClient);
  return c.keys->valid() ? 0 : 1;
}

int control_receive(ControlConnection& c, uint8_t* buf, int size) {
  const RsaModule* m = rsa_module();
  if (!m || !c.keys) return -1;
  const Deadline deadline(c);
  uint8_t header[control::kFrameHeaderSize];
  if (receive_exact(c, header, sizeof header, deadline) != sizeof header) {
    not_enough(c);
    return -1;
  }
  const int length = control::frame_length(header);
  log_message(kLogTrace, &c.peer, "Message must be %d\n", length);
  if (length > size - 2) {
    log_message(kLogConfig, &c.peer,
                "input buffer of %d bytes is not enouph to handle %d input bytes\n", size, length);
    return -1;
  }
  // An empty frame holds no message at all.
  int count = length > 0 ? receive_exact(c, buf, length, deadline) : 0;
  log_message(kLogTrace, &c.peer, "Message length is %d\n", count);
  if (length == 0 || count < length) {
    not_enough(c);
    return -1;
  }
  control::MessageKey key = c.keys->receive_key();
  int32_t room = rsa_buffer_size(count, 0, key.data());
  SecretBytes out(room > 0 ? static_cast<size_t>(room) : 1);
  log_message(kLogTrace, &c.peer, "Calling rsa decode with %d len\n", count);
  int32_t decoded = count;
  // Without a size from the module there is no buffer it may safely fill.
  int32_t rc = room >= 0 ? m->rsa_decode(key.data(), buf, length, out.data(), &decoded, 0) : -1;
  // The first message is the login: its length would tell the password's.
  if (c.keys->received() != 0)
    log_message(kLogTrace, &c.peer, "Decodind done. Result is %d len, rc is %d\n", decoded, rc);
  // A module that claims more than its room is not believed.
  const long text = rc == 0 && decoded >= 0 && decoded <= room
                        ? control::unpadded_size({out.data(), static_cast<size_t>(decoded)})
                        : -1;
  if (rc != 0) {
    log_message(kLogControl, &c.peer, "Failed decode with rsa : %d\n", rc);
    return -1;
  }
  if (text < 0) {
    log_message(kLogControl, &c.peer, "Control message without its padding\n");
    return -1;
  }
  // The caller puts a zero byte behind the text, so it must be shorter than
  // the buffer.
  if (text >= size) {
    log_message(kLogConfig, &c.peer,
                "input buffer of %d bytes is not enouph to handle %d input bytes\n", size,
                static_cast<int>(text));
    return -1;
  }
  c.keys->count_received();
  std::memcpy(buf, out.data(), static_cast<size_t>(text));
  return static_cast<int>(text);
}

int control_send(ControlConnection& c, const uint8_t* bytes, int count) {
  const RsaModule* m = rsa_module();
  if (!m || !c.keys || c.broken) return 1;
  control::MessageKey key = c.keys->send_key();
  // Padded to the most a frame can carry towards the client at the largest.
  const size_t most = control::largest_fitting(control::kMaxFrameBody, [&](size_t n) {
    return rsa_buffer_size(static_cast<int32_t>(n), 1, key.data());
  });
  const size_t padded_size =
      count >= 0 ? control::padded_size(static_cast<size_t>(count), most) : 0;
  const SecretBytes padded =
      padded_size > 0 ? control::pad_message({bytes, static_cast<size_t>(count)}, padded_size)
                      : SecretBytes{};
  const int32_t plain = static_cast<int32_t>(padded.size());
  int32_t size = padded.empty() ? -1 : rsa_buffer_size(plain, 1, key.data());
  std::vector<uint8_t> frame(control::kFrameHeaderSize + static_cast<size_t>(size > 0 ? size : 0));
  int32_t encoded = size;
  int32_t rc = size > 0 ? m->rsa_encode(key.data(), padded.data(), plain,
                                        frame.data() + control::kFrameHeaderSize, &encoded, 0)
                        : -1;
  // A body the 16-bit length cannot announce is not sent either.
  if (rc == 0 &&
      (encoded < 0 || encoded > size || static_cast<size_t>(encoded) > control::kMaxFrameBody)) {
    rc = -1;
  }
  if (rc != 0) {
    log_message(kLogControl, &c.peer, "Failed encode with rsa : %d  %d %d\n", rc, count, size);
    return 1;
  }
  c.keys->count_sent();
  control::put_frame_length(static_cast<uint16_t>(encoded), frame.data());
  log_message(kLogTrace, &c.peer, "Send encoded message of %d length\n", encoded);
  ssize_t sent = platform::sock_send(c.socket, frame.data(),
                                     control::kFrameHeaderSize + static_cast<size_t>(encoded));
  log_message(kLogTrace, &c.peer, "send done\n");
  if (sent < 0) {
    log_message(kLogSocket, &c.peer, "send() error %s\n", last_socket_error_text());
    c.broken = true;
    return 1;
  }
  return 0;
}

int control_send_text(ControlConnection& c, const char* text) {
  return control_send(c, reinterpret_cast<const uint8_t*>(text),
                      static_cast<int>(std::strlen(text)) + 1);
}

}  // namespace tarvex
