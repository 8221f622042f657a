// The reader of an HTTP proxy's answer to CONNECT, fed through a socket pair
// in pieces the input chooses, each read before the next is sent. However
// the answer is cut, the result and what stays in the socket for the relay
// must be those of the whole answer: granted when "HTTP/1.0 200" or
// "HTTP/1.1 200" occurs before the first blank line, the header taken up to
// that line and not a byte further, 255 when the proxy closes before it.
//
// Input: one byte choosing the size of the work buffer (small sizes make
// every answer span several chunks), then pieces, each a length byte and as
// many bytes; a length of 0 takes the rest of the input.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "fuzz/check.h"
#include "fuzz/exchange.h"

namespace {

// The reader keeps this many bytes of a chunk for the next one; its buffer
// must hold them and at least one byte more.
constexpr int kCarry = 11;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_log();  // messages are made, and only thrown away
  tarvex::log_set_threshold(10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int buffer_size = data[0] == 255 ? tarvex::kClientBufferSize : kCarry + 2 + data[0];
  const std::vector<std::string> pieces = fuzz::pieces_of(data + 1, size - 1);
  std::string whole;
  for (const std::string& p : pieces) whole += p;

  const fuzz::Outcome out = fuzz::exchange(pieces, true, [buffer_size](int fd, fuzz::Outcome*) {
    tarvex::ClientRecord client;
    client.set_socket(client.remote_socket, fd);
    client.timeout_ms = 10000;  // a reader that waits this long has lost the stream's end
    client.buffer_size = buffer_size;
    client.buffer = std::make_unique<uint8_t[]>(buffer_size);
    const int result = tarvex::upstream_http_reply(client);
    client.forget_socket(client.remote_socket);  // the exchange closes it
    return result;
  });
  const uint8_t result = static_cast<uint8_t>(out.result);
  const std::string& left = out.left;

  const size_t end = whole.find("\r\n\r\n");
  if (end == std::string::npos) {
    FUZZ_CHECK(result == 255);
    FUZZ_CHECK(left.empty());
    return 0;
  }
  const std::string_view header = std::string_view(whole).substr(0, end + 4);
  const bool granted = header.find("HTTP/1.0 200") != std::string_view::npos ||
                       header.find("HTTP/1.1 200") != std::string_view::npos;
  FUZZ_CHECK(result == (granted ? 0 : 2));
  FUZZ_CHECK(left == whole.substr(end + 4));
  return 0;
}
