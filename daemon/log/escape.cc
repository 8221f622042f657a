/*
 * Runs one copying loop, escape_if, with three byte tests, each built on the one before it, so a
 * wider form also escapes whatever a narrower one does.
 */
#include "daemon/log/escape.h"

namespace tarvex {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool breaks_field(unsigned char c) { return is_control(c) || c == ' ' || c == '\\'; }

bool breaks_quoted(unsigned char c) { return breaks_field(c) || c == '\''; }

std::string escape_if(std::string_view text, bool (*escaped)(unsigned char)) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative, and shifting ch itself would index
    // before kHex.
    auto c = static_cast<unsigned char>(ch);
    if (!escaped(c)) {
      out.push_back(ch);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escape_if(text, is_control); }

std::string escape_field(std::string_view text) { return escape_if(text, breaks_field); }

std::string escape_quoted(std::string_view text) { return escape_if(text, breaks_quoted); }

std::string escape_line(std::string_view line) {
  // Just one line feed is set aside: a second one before it becomes \x0a, and a line without any
  // gains none.
  if (line.empty() || line.back() != '\n') return escape_controls(line);
  line.remove_suffix(1);
  return escape_controls(line) + '\n';
}

}  // namespace tarvex
