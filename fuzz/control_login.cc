// The login message as the daemon judges it: the text up to its zero byte,
// split at its first colon. Only the configured name and the password whose
// digest is stored pass, and a name that holds a colon can never log in.
//
// Input: the configured login name up to the first line feed (none: "admin"),
// then the decoded login message.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "daemon/control/session.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tarvex::Sha256Digest digest = tarvex::sha256(std::string_view("secret"));
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t lf = in.find('\n');
  const std::string login(lf == std::string_view::npos ? "admin" : in.substr(0, lf));
  const std::string_view message = lf == std::string_view::npos ? in : in.substr(lf + 1);
  // The message is read as the text before its first zero byte.
  const std::string_view text = message.substr(0, message.find('\0'));
  const bool passed = tarvex::login_matches(text, login, digest);
  FUZZ_CHECK(passed == (login.find(':') == std::string::npos && text == login + ":secret"));
  return 0;
}
