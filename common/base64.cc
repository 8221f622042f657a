// Base64 with the standard alphabet and "=" padding.
#include "common/base64.h"

namespace tarvex {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Only white space may follow the padding.
bool only_space(const char* p) {
  for (; *p; ++p) {
    if (!is_space(*p)) return false;
  }
  return true;
}

const char* skip_space(const char* p) {
  while (*p && is_space(*p)) ++p;
  return p;
}

// Where a decode writes; out may be null, to count only.
struct Output {
  uint8_t* out;
  size_t size;
  size_t at = 0;  // next output byte

  // Takes the six bits v of the character that is number state (0 to 3) of
  // its group; false when they do not fit.
  bool put(int state, int v) {
    if (out != nullptr && !store(state, v)) return false;
    if (state != 0) ++at;
    return true;
  }

  bool store(int state, int v) {
    // The middle two also begin the next byte.
    const size_t last = state == 1 || state == 2 ? at + 1 : at;
    if (last >= size) return false;
    switch (state) {
      case 0:
        out[at] = static_cast<uint8_t>(v << 2);
        break;
      case 1:
        out[at] |= static_cast<uint8_t>(v >> 4);
        out[at + 1] = static_cast<uint8_t>((v & 0x0f) << 4);
        break;
      case 2:
        out[at] |= static_cast<uint8_t>(v >> 2);
        out[at + 1] = static_cast<uint8_t>((v & 0x03) << 6);
        break;
      default:
        out[at] |= static_cast<uint8_t>(v);
        break;
    }
    return true;
  }
};

// The rest of a text after its first "=", with state characters of the last
// group seen: "==" after two characters of a group, "=" after three, then
// only white space.
bool padding_ends_text(const char* p, int state) {
  if (state < 2) return false;
  if (state == 2) {
    p = skip_space(p);
    if (*p != kPad) return false;
    ++p;
  }
  return only_space(p);
}

}  // namespace

int base64_encode(std::span<const uint8_t> in, char* out, size_t out_size) {
  const size_t needed = 4 * ((in.size() + 2) / 3) + 1;
  if (out == nullptr || out_size < needed) return -1;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    out[o++] = kPad;
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

// Each character after the first of a group leaves bits for the next output
// byte, so that byte must exist even when no character fills it: a padded
// text needs one byte more than it decodes to.
int base64_decode(const char* text, uint8_t* out, size_t out_size) {
  if (text == nullptr) return -1;
  Output output{out, out_size};
  int state = 0;  // characters of the current group seen
  const char* p = text;
  for (; *p && *p != kPad; ++p) {
    if (is_space(*p)) continue;
    const int v = value_of(*p);
    if (v < 0 || !output.put(state, v)) return -1;
    state = (state + 1) % 4;
  }
  if (*p != kPad) return state == 0 ? static_cast<int>(output.at) : -1;
  if (!padding_ends_text(p + 1, state)) return -1;
  // The bits past the last whole byte must be zero.
  if (out && out[output.at] != 0) return -1;
  return static_cast<int>(output.at);
}

}  // namespace tarvex
