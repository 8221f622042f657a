// The properties every decoder of the wire keeps on any bytes: it judges a
// message the same however much follows it, never calls a message's own
// beginning malformed or done, asks only for more than it was given, stays
// malformed whatever is added, and a decoded message that has one encoding
// encodes to exactly the bytes it was decoded from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "daemon/wire/wire_codec.h"
#include "fuzz/check.h"

namespace fuzz {

using tarvex::wire::Bytes;
using tarvex::wire::Parse;

// Decodes and, when done, encodes what was decoded (an empty result when the
// message has no single encoding to compare with).
using Codec = std::function<Parse(Bytes in, std::vector<uint8_t>* again)>;

inline void check_framing(const Codec& codec, Bytes in) {
  std::vector<uint8_t> again;
  const Parse p = codec(in, &again);
  if (p.needs_more()) {
    FUZZ_CHECK(p.size == 0 || p.size > in.size());
    return;
  }
  std::vector<uint8_t> longer(in.begin(), in.end());
  longer.insert(longer.end(), 300, 0xa5);
  std::vector<uint8_t> unused;
  if (p.is_malformed()) {
    FUZZ_CHECK(codec(longer, &unused).is_malformed());
    return;
  }
  FUZZ_CHECK(p.size > 0 && p.size <= in.size());
  const Bytes message = in.first(p.size);
  // The message alone, and with anything behind it, decodes the same.
  FUZZ_CHECK(codec(message, &unused) == p);
  FUZZ_CHECK(codec(longer, &unused) == p);
  // Its beginnings only ask for more.
  for (size_t k = 0; k < p.size; k += (k < 16 || p.size - k < 16) ? 1 : 37) {
    FUZZ_CHECK(codec(message.first(k), &unused).needs_more());
  }
  if (!again.empty())
    FUZZ_CHECK(Bytes(again).size() == p.size &&
               std::equal(again.begin(), again.end(), message.begin()));
}

}  // namespace fuzz
