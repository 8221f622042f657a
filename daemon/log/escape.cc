#include "daemon/log/escape.h"

namespace tarvex {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) {
      out.push_back(ch);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string escape_line(std::string_view line) {
  if (line.empty() || line.back() != '\n') return escape_controls(line);
  line.remove_suffix(1);
  return escape_controls(line) + '\n';
}

}  // namespace tarvex
