// tarvexctl: the pieces of the control client and how they report failure.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/secret_bytes.h"

namespace tarvexctl {

// Exit codes: a success reply, a refusal or error reply, no usable connection
// or wrong usage.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitNoConnection = 2;
constexpr int kExitUsage = 2;

// Ends the command with an exit code and a one-line message.
struct Failure : std::runtime_error {
  Failure(int code, const std::string& what) : std::runtime_error(what), exit_code(code) {}
  int exit_code;
};

// What the command line and the client configuration file give.
struct Settings {
  std::string server;         // host:port, or several with a comma between them
  std::string serverlist;     // the server list file: daemons with their own settings
  std::string keyfile;        // the rsa module's key blob
  std::string login;          // controllogin of the daemon
  std::string passwordfile;   // first line is the password
  std::string module;         // path of rsa.so; empty = search
  int timeout_s = 30;         // every wait on the daemon
  std::string settings_file;  // the client configuration file read, if any
};

// Reads the client configuration file: path when given (it must exist),
// else the first of $TARVEXCTL_CONF, $XDG_CONFIG_HOME/tarvex/tarvexctl.conf
// (or ~/.config/...), /etc/tarvex/tarvexctl.conf that exists. Only fields
// still empty (or the timeout when not given) are filled.
void read_settings_file(const std::string& path, Settings* s, bool timeout_given);

// A password in memory: its buffer is reserved before it is filled (so that
// it is never copied by growing, and never kept inside the string object)
// and wiped when it goes.
using SecretString = std::basic_string<char, std::char_traits<char>, tarvex::WipingAllocator<char>>;
// The longest password read from a file or the terminal.
constexpr size_t kLongestPassword = 1024;

// The password: the password file, else $TARVEXCTL_PASSWORD, else the
// terminal without echo. Read anew for every login: it is not kept.
SecretString read_password(const Settings& s);

// The cipher module's entry points and the key blob it uses.
struct Module {
  using Code = int32_t (*)(const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t*, int32_t);
  using Info = int32_t (*)(int32_t*, int32_t*);
  using BufSize = int32_t (*)(int32_t, int32_t, const uint8_t*, int32_t);
  Code encode = nullptr;
  Code decode = nullptr;
  Info info = nullptr;
  BufSize bufsize = nullptr;
  std::string path;
};

// Loads the module (path, or rsa.so beside this program, one folder up, in
// the library folder of the installation, then through the loader's path).
Module load_module(const std::string& path);
// Reads the module's key size of bytes from path.
tarvex::SecretBytes load_key(const Module& m, const std::string& path);

}  // namespace tarvexctl
