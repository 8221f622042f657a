// tarvex-digest: prints the base64 SHA-256 digest of a password, the form that
// Logins lines and controlpass expect. The password is read from the terminal
// without echo, or as the first line of standard input; never from the
// command line, where other users of the system could see it.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/base64.h"
#include "common/sha256.h"
#include "tools/tool_options.h"

namespace {

// Turns terminal echo off for its lifetime.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

bool read_password(std::string* password) {
  if (!isatty(STDIN_FILENO)) {
    if (!std::getline(std::cin, *password) && password->empty()) return false;
  } else {
    std::fputs("Password: ", stderr);
    std::string again;
    {
      NoEcho quiet;
      if (!std::getline(std::cin, *password)) return false;
      std::fputs("\nAgain: ", stderr);
      if (!std::getline(std::cin, again)) return false;
    }
    std::fputs("\n", stderr);
    if (again != *password) {
      std::fputs("The two passwords differ\n", stderr);
      return false;
    }
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (tarvex::tools::answers_version(argc, argv, "tarvex-digest")) return 0;
  if (argc > 1) {
    const bool help = tarvex::tools::asks_help(argc, argv);
    std::fprintf(help ? stdout : stderr,
                 "usage: %s < password-file\n"
                 "       %s --version\n"
                 "Prints the base64 SHA-256 digest of a password for Logins lines and\n"
                 "controlpass. The password is read from the terminal (twice, without\n"
                 "echo) or as the first line of standard input, never from the command line.\n",
                 argv[0], argv[0]);
    return help ? 0 : 2;
  }
  std::string password;
  if (!read_password(&password)) return 1;
  const tarvex::Sha256Digest digest = tarvex::sha256(password);
  char text[64];
  if (tarvex::base64_encode(digest, text, sizeof text) < 0) return 1;
  std::printf("%s\n", text);
  return 0;
}
