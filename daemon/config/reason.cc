#include "daemon/config/reason.h"

namespace tarvex {

// Built piece by piece: GCC 12 at -O3 sees a false overlap in "'" + text.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

std::string words_given(size_t n) {
  return std::to_string(n) + (n == 1 ? " word given" : " words given");
}

}  // namespace tarvex
