// The client configuration file and the password sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/tarvexctl/ctl.h"

namespace tarvexctl {

namespace {

// A path in TARVEXCTL_CONF is returned without checking that it exists, so a wrong one fails later
// in read_settings_file instead of falling through to another file. The other candidates count
// only if present. A non-empty XDG_CONFIG_HOME replaces the HOME candidate rather than preceding
// it. An empty result means there is no file to read.
std::string default_settings_file() {
  std::vector<std::string> c;
  if (const char* e = std::getenv("TARVEXCTL_CONF"); e && *e) return e;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    c.push_back(std::string(x) + "/tarvex/tarvexctl.conf");
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    c.push_back(std::string(h) + "/.config/tarvex/tarvexctl.conf");
  }
  c.push_back("/etc/tarvex/tarvexctl.conf");
  for (const std::string& p : c) {
    if (access(p.c_str(), F_OK) == 0) return p;
  }
  return "";
}

// The first value wins: a field set before the file is read keeps its value, and so does the
// earlier of two lines with the same key.
void fill(std::string* field, const std::string& value) {
  if (field->empty()) *field = value;
}

// Turns terminal echo off on fd for its lifetime.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before echo went off. If either call fails, active_ stays
    // false and the destructor leaves the terminal alone.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

SecretString ask_terminal(const Settings& s) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    throw Failure(kExitUsage,
                  "no password: give -p FILE, 'passwordfile' or TARVEXCTL_PASSWORD, or run on a "
                  "terminal");
  std::string prompt = "Password for " + s.login + "@" + s.server + ": ";
  (void)!write(fd, prompt.data(), prompt.size());
  SecretString password;
  password.reserve(kLongestPassword + 1);
  bool too_long = false;
  {
    NoEcho quiet(fd);
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
      too_long = too_long || password.size() == kLongestPassword;
      if (!too_long) password.push_back(c);
    }
  }
  (void)!write(fd, "\n", 1);
  close(fd);
  if (too_long) throw Failure(kExitUsage, "the password is longer than 1024 characters");
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// The first line of a password file (a pipe such as <(pass show x) too),
// read through one descriptor: checked and read are the same file, and a
// line longer than any login the daemon takes is refused, not read for ever.
SecretString read_password_file(const std::string& path) {
  constexpr size_t kLongest = kLongestPassword;
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Failure(kExitUsage, "cannot read the password file " + path);
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0044) != 0)
    std::fprintf(stderr, "tarvexctl: warning: %s can be read by other users\n", path.c_str());
  SecretString password;
  password.reserve(kLongest + 1);  // on the heap, never grown
  char c;
  ssize_t r;
  while ((r = read(fd, &c, 1)) == 1 || (r < 0 && errno == EINTR)) {
    if (r < 0) continue;
    if (c == '\n') break;
    if (password.size() == kLongest) {
      close(fd);
      throw Failure(kExitUsage, "the first line of the password file " + path + " is too long");
    }
    password.push_back(c);
  }
  close(fd);
  if (r < 0) throw Failure(kExitUsage, "cannot read the password file " + path);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// The settings whose value is a text, each filled only when still empty.
constexpr std::pair<const char*, std::string Settings::*> kTextSettings[] = {
    {"server", &Settings::server},
    {"serverlist", &Settings::serverlist},
    {"keyfile", &Settings::keyfile},
    {"login", &Settings::login},
    {"passwordfile", &Settings::passwordfile},
    {"module", &Settings::module},
};

}  // namespace

void read_settings_file(const std::string& path, Settings* s, bool timeout_given) {
  std::string file = path.empty() ? default_settings_file() : path;
  if (file.empty()) return;
  std::ifstream in(file);
  if (!in) throw Failure(kExitUsage, "cannot read the client settings " + file);
  s->settings_file = file;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file + ":" + std::to_string(number) + ": ";
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string key, value, extra;
    if (!(words >> key)) continue;
    if (!(words >> value) || (words >> extra))
      throw Failure(kExitUsage, where + "expected 'key value'");
    const auto text = std::find_if(std::begin(kTextSettings), std::end(kTextSettings),
                                   [&](const auto& t) { return key == t.first; });
    if (text != std::end(kTextSettings)) {
      fill(&(s->*text->second), value);
    } else if (key == "timeout") {
      char* end = nullptr;
      long t = std::strtol(value.c_str(), &end, 10);
      if (*end || t < 1 || t > 86400) throw Failure(kExitUsage, where + "bad timeout");
      if (!timeout_given) s->timeout_s = static_cast<int>(t);
    } else {
      throw Failure(kExitUsage, std::string(where).append("unknown setting '").append(key) + "'");
    }
  }
}

SecretString read_password(const Settings& s) {
  if (!s.passwordfile.empty()) return read_password_file(s.passwordfile);
  if (const char* e = std::getenv("TARVEXCTL_PASSWORD")) {
    SecretString password;
    password.reserve(std::max(std::strlen(e), kLongestPassword) + 1);
    password = e;
    return password;
  }
  return ask_terminal(s);
}

}  // namespace tarvexctl
