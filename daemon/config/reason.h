// What a section's handler or setter makes of a configuration line: accepted,
// or rejected with the reason tarvex-check shows beside the reader's own
// "Syntax error" message. The daemon logs only its own messages; the reason
// travels to the reading's observer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarvex {

class [[nodiscard]] Reason {
 public:
  // Accepted.
  Reason() = default;
  // Rejected, for why. A text, so that a setter can say "return why;".
  Reason(std::string why) : rejected_(true), why_(std::move(why)) {}
  Reason(const char* why) : Reason(std::string(why)) {}
  // Rejected; the message just logged says why, nothing is to be added.
  static Reason logged() { return Reason(std::string()); }

  bool accepted() const { return !rejected_; }
  // Empty when accepted or logged.
  const std::string& why() const { return why_; }

 private:
  bool rejected_ = false;
  std::string why_;
};

// text in single quotes, as reasons and warnings show a value.
std::string quoted(std::string_view text);
// "1 word", "5 words": how many words a line had.
std::string words_given(size_t n);

}  // namespace tarvex
