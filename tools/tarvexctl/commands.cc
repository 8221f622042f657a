// What each command sends, receives and prints.
#include "tools/tarvexctl/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "tools/tarvexctl/control_section.h"

namespace tarvexctl {

namespace {

using tarvex::SecretBytes;
using tarvex::control::kConfigChunk;
using tarvex::control::kConfigSizeField;
using tarvex::control::put_config_size;

const char* const kWords[] = {"list",       "kill",   "reread",   "switch", "showconfig",
                              "sendconfig", "status", "shutdown", "shell"};

// What a line printed for a daemon begins with: its name when the command
// runs on many.
std::string line_head(const Command& cmd) { return cmd.instance.empty() ? "" : cmd.instance + " "; }
// The same inside a message on standard error.
std::string who(const Command& cmd) { return cmd.instance.empty() ? "" : cmd.instance + ": "; }

// Line ends are cut on the right only: "  kill 7\r" gives a = 2 and b = 7, so six characters
// remain, "kill 7".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Shows how far a transfer is, on a terminal only; its line is ended before
// anything else is printed.
class Progress {
 public:
  Progress(const char* what, uint64_t total)
      : what_(what), total_(total), on_(total > kConfigChunk && isatty(STDERR_FILENO)) {}
  ~Progress() { done(); }
  void at(uint64_t done) {
    if (!on_) return;
    shown_ = true;
    std::fprintf(stderr, "\r%s: %llu of %llu bytes (%d%%)", what_,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 static_cast<int>(done * 100 / total_));
  }
  void done() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  const char* what_;
  uint64_t total_;
  bool on_;
  bool shown_ = false;
};

// Prints the reply and gives its exit code. out: where success replies go;
// cause: what most likely lies behind a refusal, "" when nothing is known.
int report(const Command& cmd, const Reply& r, FILE* out, const std::string& cause = "") {
  if (r.success()) {
    std::fprintf(out, "%s%s\n", line_head(cmd).c_str(), r.text.c_str());
    return kExitOk;
  }
  std::string hint = cause;
  if (hint.empty() && r.text.rfind("-502", 0) == 0)
    hint =
        "the daemon ends after a failed re-read unless rereadfailure keep is set; its log says why";
  if (!hint.empty()) hint = " (" + hint + ")";
  std::fprintf(stderr, "tarvexctl: %s%s refused: %s%s\n", who(cmd).c_str(), cmd.name.c_str(),
               r.text.c_str(), hint.c_str());
  return kExitRefused;
}

// A line of LIST or STATUS as text (list_line_text), behind the name of
// its daemon when there are several.
void print_line(const Command& cmd, std::span<const uint8_t> m) {
  std::printf("%s%s\n", line_head(cmd).c_str(), list_line_text(m).c_str());
}

int simple(Connection& c, const Command& cmd, const std::string& text) {
  c.send_command(text);
  return report(cmd, c.receive_reply(), stdout);
}

// Sends a command whose answer is lines, printed as they come, and then its
// reply. unknown: what a -599 (an unknown command) means for it; *lines
// counts the lines printed, also when the connection fails.
int lines_then_reply(Connection& c, const Command& cmd, const char* text,
                     const std::string& unknown, int* lines) {
  c.send_command(text);
  for (;;) {
    SecretBytes m = c.receive();
    if (!is_reply(m)) {
      print_line(cmd, m);
      ++*lines;
      continue;
    }
    const Reply r = as_reply(m);
    return report(cmd, r, stdout, r.text.rfind("-599", 0) == 0 ? unknown : "");
  }
}

int list(Connection& c, const Command& cmd) {
  int lines = 0;
  return lines_then_reply(c, cmd, "LIST", "", &lines);
}

// STATUS came after the other commands: a daemon older than it answers
// -599 and closes the connection, or closes it before any line.
int status(Connection& c, const Command& cmd) {
  int lines = 0;
  try {
    return lines_then_reply(c, cmd, "STATUS",
                            "the daemon is older than the STATUS command and does not know it; "
                            "it has closed the connection",
                            &lines);
  } catch (const ConnectionClosed&) {
    if (lines > 0) throw;
    throw Failure(kExitRefused,
                  "the daemon closed the connection on STATUS: a daemon older than the STATUS "
                  "command does that (" +
                      c.server() + ")");
  }
}

// A file written beside its final name and renamed over it once complete.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : final_(path), temp_(path + ".XXXXXX") {
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0) throw Failure(kExitUsage, "cannot create " + temp_ + ": " + std::strerror(errno));
  }
  ~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!done_) unlink(temp_.c_str());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void write(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("cannot write ");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void commit() {
    if (fsync(fd_) != 0 || close(fd_) != 0) {
      fd_ = -1;
      fail("cannot write ");
    }
    fd_ = -1;
    if (rename(temp_.c_str(), final_.c_str()) != 0) fail("cannot rename ");
    done_ = true;
  }

 private:
  // Names the file that failed: the temporary one, which becomes the final.
  [[noreturn]] void fail(const char* what) {
    throw Failure(kExitUsage,
                  what + temp_ + " (to become " + final_ + "): " + std::strerror(errno));
  }

  std::string final_;
  std::string temp_;
  int fd_ = -1;
  bool done_ = false;
};

// SHOWCONFIG: hands the file's bytes to put as they come, then gives the
// reply. progress names the transfer on a terminal (nullptr: none shown).
Reply fetch_config(Connection& c, const std::function<void(std::span<const uint8_t>)>& put,
                   const char* progress_name) {
  c.send_command("SHOWCONFIG");
  ConfigStream stream;
  std::optional<Progress> progress;
  while (!stream.complete()) {
    const SecretBytes m = c.receive();
    const ConfigStream::Taken t = stream.take(m);
    if (t.kind == ConfigStream::Kind::kUnexpected)
      throw Failure(kExitNoConnection, "unexpected answer to SHOWCONFIG");
    if (t.kind == ConfigStream::Kind::kReply) return as_reply(m);
    if (!progress)
      progress.emplace(progress_name ? progress_name : "", progress_name ? stream.total() : 0);
    put(t.data);
    progress->at(stream.got());
  }
  progress.reset();
  return c.receive_reply();
}

int showconfig(Connection& c, const Command& cmd) {
  std::unique_ptr<OutputFile> file;
  if (!cmd.output.empty()) file = std::make_unique<OutputFile>(cmd.output);
  auto put = [&](std::span<const uint8_t> bytes) {
    if (file) {
      file->write(bytes.data(), bytes.size());
    } else if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      throw Failure(kExitUsage, "cannot write to standard output");
    }
  };
  FILE* replies = file ? stdout : stderr;  // standard output may carry the file
  Reply r = fetch_config(c, put, "showconfig");
  if (r.success()) {
    if (file) {
      file->commit();
    } else {
      std::fflush(stdout);
    }
  }
  return report(cmd, r, replies);
}

}  // namespace

SecretBytes read_upload(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(kExitUsage, "cannot open " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw Failure(kExitUsage, path + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX)
    throw Failure(kExitUsage, path + " is larger than 4 GiB");
  SecretBytes data(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < data.size()) {
    ssize_t r = read(fd, data.data() + have, data.size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw Failure(kExitUsage, "cannot read " + path + " (did it shrink?)");
    have += static_cast<size_t>(r);
  }
  return data;
}

namespace {

std::string_view as_text(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Whether the upload may go ahead: the new file is compared with the running
// one, and an upload that would cut the control connection off waits for
// --force. Warnings go to standard error.
bool upload_is_safe(Connection& c, const Command& cmd, const SecretBytes& upload) {
  SecretBytes running;
  const Reply shown = fetch_config(
      c, [&](std::span<const uint8_t> b) { running.insert(running.end(), b.begin(), b.end()); },
      nullptr);
  std::optional<ControlSection> before;
  if (shown.success()) {
    before = scan_control_section(as_text(running));
  } else {
    std::fprintf(stderr,
                 "tarvexctl: warning: %sthe running configuration cannot be fetched (%s): only %s "
                 "itself is checked\n",
                 who(cmd).c_str(), shown.text.c_str(), cmd.argument.c_str());
  }
  const std::vector<std::string> risks =
      upload_risks(before ? &*before : nullptr, scan_control_section(as_text(upload)));
  for (const std::string& r : risks)
    std::fprintf(stderr, "tarvexctl: warning: %s%s: %s\n", who(cmd).c_str(), cmd.argument.c_str(),
                 r.c_str());
  if (risks.empty() || cmd.force) return true;
  std::fprintf(stderr,
               "tarvexctl: %ssendconfig held back: the daemon could become unreachable over the "
               "control connection; give --force to upload all the same\n",
               who(cmd).c_str());
  return false;
}

// What most likely lies behind the -504 of an upload that was sent in full:
// a file that does not load leaves the connection open; a write that failed
// (a full disk, a file-size limit) closes it, and an install that failed ends
// the daemon.
std::string upload_refusal_cause(Connection& c) {
  if (c.quit())
    return "the uploaded file does not load: check it with tarvex-check; the daemon runs on "
           "with its current configuration";
  return "the daemon could not write or install the upload (a full disk, a file-size limit, or "
         "a configuration file it cannot replace); its log says which";
}

int sendconfig(Connection& c, const Command& cmd) {
  std::shared_ptr<const SecretBytes> read;
  if (!cmd.upload) read = std::make_shared<const SecretBytes>(read_upload(cmd.argument));
  const SecretBytes& data = cmd.upload ? *cmd.upload : *read;
  if (!upload_is_safe(c, cmd, data)) return kExitRefused;
  const uint32_t total = static_cast<uint32_t>(data.size());

  c.send_command("SENDCONFIG");
  Reply start = c.receive_reply();
  if (!start.intermediate()) {
    return report(cmd, start, stdout,
                  start.text.rfind("-504", 0) == 0
                      ? "the daemon cannot create a file beside its configuration file: is that "
                        "folder read-only (as for the packaged service) or full? its log says"
                      : "");
  }
  const std::string progress_name = line_head(cmd) + "sendconfig";
  Progress progress(progress_name.c_str(), total);
  SecretBytes chunk(kConfigChunk);
  uint64_t sent = 0;
  bool first = true;
  while (first || sent < total) {
    size_t head = first ? kConfigSizeField : 0;
    if (first) put_config_size(total, chunk.data());
    size_t want = static_cast<size_t>(std::min<uint64_t>(total - sent, kConfigChunk - head));
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(sent), want, chunk.begin() + head);
    c.send(std::span(chunk.data(), head + want), kUploadRoom);
    sent += want;
    first = false;
    progress.at(sent);
  }
  progress.done();
  const Reply r = c.receive_reply();
  return report(cmd, r, stdout, r.success() ? "" : upload_refusal_cause(c));
}

}  // namespace

Command parse_command(const std::vector<std::string>& words) {
  if (words.empty()) throw Failure(kExitUsage, "no command given (try tarvexctl -h)");
  Command cmd;
  cmd.name = words[0];
  if (std::find(std::begin(kWords), std::end(kWords), cmd.name) == std::end(kWords))
    throw Failure(kExitUsage, "unknown command '" + cmd.name + "' (try tarvexctl -h)");
  std::vector<std::string> rest(words.begin() + 1, words.end());
  auto want = [&](size_t n, const char* form) {
    if (rest.size() != n) throw Failure(kExitUsage, std::string("usage: ") + form);
  };
  if (cmd.name == "sendconfig" && !rest.empty() && rest[0] == "--force") {
    cmd.force = true;
    rest.erase(rest.begin());
  }
  if (cmd.name == "kill") {
    want(1, "kill ID");
    cmd.argument = rest[0];
  } else if (cmd.name == "switch" || cmd.name == "sendconfig") {
    want(1, cmd.name == "switch" ? "switch FILE" : "sendconfig [--force] FILE");
    cmd.argument = rest[0];
    if (cmd.argument.empty()) throw Failure(kExitUsage, "the file name is empty");
  } else if (cmd.name == "showconfig") {
    if (!rest.empty()) {
      want(2, "showconfig [-o FILE]");
      if (rest[0] != "-o" || rest[1].empty())
        throw Failure(kExitUsage, "usage: showconfig [-o FILE]");
      cmd.output = rest[1];
    }
  } else {
    want(0, (cmd.name + " (no argument)").c_str());
  }
  // The daemon reads commands into 1024 bytes, the padding and the cipher's
  // overhead included.
  if (cmd.argument.size() > 900) throw Failure(kExitUsage, "the argument is too long");
  return cmd;
}

std::vector<std::string> shell_words(const std::string& line) {
  std::string t = trim(line);
  if (t.empty()) return {};
  size_t sp = t.find_first_of(" \t");
  std::vector<std::string> words{t.substr(0, sp)};
  if (sp == std::string::npos) return words;
  std::string rest = trim(t.substr(sp));
  if (words[0] == "showconfig" && rest.rfind("-o", 0) == 0) {
    words.push_back("-o");
    words.push_back(trim(rest.substr(2)));
  } else if (words[0] == "sendconfig" && (rest == "--force" || rest.rfind("--force ", 0) == 0)) {
    words.push_back("--force");
    if (rest.size() > 7) words.push_back(trim(rest.substr(7)));
  } else {
    words.push_back(rest);
  }
  return words;
}

bool runs_on_many(const Command& cmd) {
  return cmd.name == "list" || cmd.name == "status" || cmd.name == "reread" ||
         cmd.name == "sendconfig";
}

int run_command(Connection& c, const Command& cmd) {
  if (cmd.name == "list") return list(c, cmd);
  if (cmd.name == "status") return status(c, cmd);
  if (cmd.name == "kill") return simple(c, cmd, "KILL " + cmd.argument);
  if (cmd.name == "reread") return simple(c, cmd, "REREAD");
  if (cmd.name == "switch") return simple(c, cmd, "SWITCH " + cmd.argument);
  if (cmd.name == "showconfig") return showconfig(c, cmd);
  if (cmd.name == "sendconfig") return sendconfig(c, cmd);
  if (cmd.name == "shutdown") return simple(c, cmd, "SHUTDOWN");
  throw Failure(kExitUsage, "unknown command '" + cmd.name + "'");
}

int run_shell(const Connector& connect) {
  std::unique_ptr<Connection> c = connect();
  const bool tty = isatty(STDIN_FILENO);
  if (tty)
    std::fprintf(stderr,
                 "Connected to %s. Commands: list, kill ID, reread, switch FILE, showconfig [-o "
                 "FILE], sendconfig [--force] FILE, status, shutdown, quit.\n",
                 c->server().c_str());
  int worst = kExitOk;
  std::string line;
  for (;;) {
    if (tty) std::fputs("tarvex> ", stderr);
    if (!std::getline(std::cin, line)) break;
    std::vector<std::string> words = shell_words(line);
    if (words.empty()) continue;
    if (words[0] == "quit" || words[0] == "exit") break;
    Command cmd;
    try {
      cmd = parse_command(words);
      if (cmd.name == "shell") throw Failure(kExitUsage, "already in the shell");
    } catch (const Failure& f) {
      std::fprintf(stderr, "tarvexctl: %s\n", f.what());
      worst = std::max(worst, f.exit_code);
      continue;
    }
    // The daemon ends a session that stays idle for its time-out; the next
    // command logs in again.
    if (c->closed_by_daemon()) {
      std::fprintf(stderr,
                   "tarvexctl: the session timed out (idle for the daemon's timeout); logging in "
                   "again\n");
      c.reset();
      c = connect();
    }
    // A lost connection ends the shell through Failure.
    worst = std::max(worst, run_command(*c, cmd));
    std::fflush(stdout);
    if (cmd.name == "shutdown") return worst;
  }
  if (tty) std::fputc('\n', stderr);
  c->quit();
  return worst;
}

}  // namespace tarvexctl
