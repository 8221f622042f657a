// The first frame of a control connection as either side reads it: its
// header first (any length but a greeting's ends it before a body is read),
// then the body. Only "TXC", a version digit and the nonce make a greeting;
// the nonce is the body's own bytes; and a greeting made for any nonce reads
// back as this protocol's version with that nonce.
#include <algorithm>
#include <cstdint>
#include <span>

#include "common/control_protocol.h"
#include "fuzz/check.h"

namespace {

namespace tc = tarvex::control;

// The version a frame's bytes give as a greeting (-1: none), with its nonce.
int read_greeting(std::span<const uint8_t> in, tc::Nonce* nonce) {
  if (in.size() < tc::kFrameHeaderSize || tc::frame_length(in.data()) != tc::kGreetingBodySize)
    return -1;
  const std::span<const uint8_t> body = in.subspan(tc::kFrameHeaderSize);
  if (body.size() < tc::kGreetingBodySize) return -1;  // the peer closed before its end
  return tc::greeting_version(body.first(tc::kGreetingBodySize), nonce);
}

void check_body(std::span<const uint8_t> body) {
  tc::Nonce nonce{};
  const int version = tc::greeting_version(body, &nonce);
  const bool form = body.size() == tc::kGreetingBodySize && body[0] == 'T' && body[1] == 'X' &&
                    body[2] == 'C' && body[3] >= '0' && body[3] <= '9';
  FUZZ_CHECK((version >= 0) == form);
  if (!form) return;
  FUZZ_CHECK(version == body[3] - '0');
  FUZZ_CHECK(std::equal(nonce.begin(), nonce.end(), body.begin() + tc::kGreetingMagic.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  check_body(in);
  tc::Nonce nonce{};
  const int version = read_greeting(in, &nonce);
  if (version >= 0) {
    // What follows the greeting frame is never part of it.
    tc::Nonce again{};
    FUZZ_CHECK(read_greeting(in.first(tc::kGreetingFrameSize), &again) == version &&
               again == nonce);
  }
  // Our own greeting, for a nonce from the input.
  tc::Nonce mine{};
  std::copy_n(data, std::min(size, mine.size()), mine.begin());
  const auto frame = tc::make_greeting(mine);
  tc::Nonce back{};
  FUZZ_CHECK(read_greeting(frame, &back) == tc::kProtocolVersion && back == mine);
  return 0;
}
