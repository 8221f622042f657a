// The base64 decoder on any text, and the encoder on any bytes, each checked
// against the other and against the buffer sizes they promise to need.
#include "common/base64.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"

namespace {

void check_decoder(const std::string& text) {
  std::vector<uint8_t> out(text.size() + 1);
  const int decoded = tarvex::base64_decode(text.c_str(), out.data(), out.size());
  const int counted = tarvex::base64_decode(text.c_str(), nullptr, 0);
  // Counting skips only the check of the unused bits, so it never fails a
  // text that decodes, and never counts differently.
  if (decoded >= 0) FUZZ_CHECK(counted == decoded);
  if (counted < 0) FUZZ_CHECK(decoded < 0);
  if (decoded < 0) return;
  FUZZ_CHECK(static_cast<size_t>(decoded) <= text.size() * 3 / 4);
  // One byte more than the result always suffices; one byte less never does.
  std::vector<uint8_t> exact(decoded + 1);
  FUZZ_CHECK(tarvex::base64_decode(text.c_str(), exact.data(), exact.size()) == decoded);
  FUZZ_CHECK(std::memcmp(exact.data(), out.data(), decoded) == 0);
  if (decoded > 0) {
    // A real buffer that is too small (a null one would only count).
    std::vector<uint8_t> small(decoded);
    FUZZ_CHECK(tarvex::base64_decode(text.c_str(), small.data(), decoded - 1) == -1);
  }
  // The canonical text of the same bytes decodes to them again.
  std::vector<char> again(4 * ((decoded + 2) / 3) + 1);
  FUZZ_CHECK(tarvex::base64_encode(std::span(out.data(), decoded), again.data(), again.size()) >=
             0);
  std::vector<uint8_t> back(decoded + 1);
  FUZZ_CHECK(tarvex::base64_decode(again.data(), back.data(), back.size()) == decoded);
  FUZZ_CHECK(std::memcmp(back.data(), out.data(), decoded) == 0);
}

void check_encoder(const uint8_t* data, size_t size) {
  const size_t needed = 4 * ((size + 2) / 3) + 1;
  std::vector<char> text(needed);
  const std::span<const uint8_t> in(data, size);
  FUZZ_CHECK(tarvex::base64_encode(in, text.data(), needed - 1) == -1);
  FUZZ_CHECK(tarvex::base64_encode(in, text.data(), needed) == static_cast<int>(needed - 1));
  FUZZ_CHECK(std::strlen(text.data()) == needed - 1);
  std::vector<uint8_t> back(size + 1);
  FUZZ_CHECK(tarvex::base64_decode(text.data(), back.data(), back.size()) ==
             static_cast<int>(size));
  FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder sees the text up to the first NUL, as a C caller hands it.
  check_decoder(std::string(reinterpret_cast<const char*>(data), size).c_str());
  check_encoder(data, size);
  return 0;
}
