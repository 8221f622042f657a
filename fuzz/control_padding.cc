// The control messages' padding: any decoded message has it taken off (or
// is refused), and any text padded and taken off again is itself, within
// every limit a frame sets; and the most a frame carries, for any cipher
// whose output grows with its input, is the longest text whose output fits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/control_protocol.h"
#include "fuzz/check.h"

namespace {

namespace tc = tarvex::control;

void check_unpad(std::span<const uint8_t> in) {
  const long n = tc::unpadded_size(in);
  if (n < 0) return;
  // The text, the marker, then nothing but zero bytes.
  FUZZ_CHECK(static_cast<size_t>(n) < in.size() && in[static_cast<size_t>(n)] == 0x80);
  FUZZ_CHECK(std::all_of(in.begin() + n + 1, in.end(), [](uint8_t b) { return b == 0; }));
}

void check_pad(std::span<const uint8_t> text) {
  // Commands and upload messages towards the daemon, messages to a client.
  for (size_t most : {size_t{982}, size_t{32725}, size_t{65495}}) {
    const size_t size = tc::padded_size(text.size(), most);
    FUZZ_CHECK(size > 0 || text.size() >= most);
    if (size == 0) continue;
    FUZZ_CHECK(size > text.size() && size <= most);
    const tarvex::SecretBytes padded = tc::pad_message(text, size);
    FUZZ_CHECK(padded.size() == size);
    FUZZ_CHECK(tc::unpadded_size(padded) == static_cast<long>(text.size()));
    FUZZ_CHECK(std::equal(text.begin(), text.end(), padded.begin()));
  }
}

// A cipher that adds a fixed overhead and a byte per block: both from the
// input, as is the room its output must fit in.
void check_fitting(std::span<const uint8_t> in) {
  if (in.size() < 5) return;
  const long overhead = in[0] | (in[1] << 8);
  const long block = 1 + in[2];
  const size_t room = in[3] | (in[4] << 8);
  auto encoded = [&](size_t n) {
    return static_cast<long>(n) + overhead + static_cast<long>(n) / block;
  };
  const size_t most = tc::largest_fitting(room, encoded);
  if (most == 0) {
    FUZZ_CHECK(static_cast<size_t>(encoded(1)) > room);
    return;
  }
  FUZZ_CHECK(most <= room && static_cast<size_t>(encoded(most)) <= room);
  FUZZ_CHECK(static_cast<size_t>(encoded(most + 1)) > room);
  // Every text shorter than that is padded to a size that fits too.
  const size_t size = tc::padded_size(std::min(in.size(), most - 1), most);
  FUZZ_CHECK(size > 0 && size <= most);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tc::kMaxFrameBody) return 0;  // no frame holds more
  const std::span<const uint8_t> in(data, size);
  check_unpad(in);
  check_pad(in);
  check_fitting(in);
  return 0;
}
