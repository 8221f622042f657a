// A whole control connection on the daemon's side, as a connection thread
// runs it: the greetings, the login, then command after command, uploads
// and downloads of the configuration included, with stand-ins for the
// process frame's re-reads. The client is played from the input: its
// greeting (ours, or bytes of the input), then messages encoded as a client
// encodes them (padded, with the key of their place in the connection) or
// wrong in a way the input chooses: a length field that lies, no padding,
// bytes of the input as they are.
//
// What must hold: every message of the daemon decodes at its place; it
// answers only a right greeting, with -200 for the right login only and
// -500 for anything else; after -200 it sends reply texts, configuration
// data and lines only; nothing after an answer that closes the connection, after an
// upload that was cut (it is never read as commands), or after SHUTDOWN;
// an upload that loaded is the file put in place; no temporary file stays.
// Cut into pieces the input chooses, the connection comes out exactly as
// when it arrives whole: the same messages (decoded), log texts (unless the
// client's greeting is of another length, see run), re-reads and
// configuration file.
//
// Input: one byte of flags (bit 0: the first record's bytes are the client's
// greeting; bit 1: the right login goes first; bits 2-7: the size of the
// pieces), then records: a kind byte, a length byte and as many bytes (more
// than remain: the rest). Kind bits 0-1: 0 a message, 1 a message whose
// length field is the first two bytes, 2 the bytes as they are, 3 a message
// without its padding; bit 2: padded for an upload's buffer rather than a
// command's; bit 3: the bytes 64 times over.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/control_protocol.h"
#include "common/sha256.h"
#include "daemon/config/generation.h"
#include "daemon/config/rsa_module.h"
#include "daemon/control/session.h"
#include "daemon/log/log.h"
#include "fuzz/check.h"
#include "fuzz/config_transfer.h"
#include "fuzz/exchange.h"
#include "fuzz/sandbox.h"
#include "tools/tarvexctl/replies.h"

namespace {

namespace tc = tarvex::control;
using tarvex::LoginOutcome;
using tarvex::RereadResult;

constexpr std::string_view kLogin = "admin:secret";
constexpr char kConfig[] = "[Global]\ntimeout 5\n";
constexpr size_t kCommandRoom = tc::kCommandBufferSize - 2;
constexpr size_t kUploadRoom = tc::kUploadBufferSize - 2;

const tarvex::SecretBytes& static_key() {
  static const tarvex::SecretBytes key(32, 0x5a);
  return key;
}

struct Record {
  uint8_t kind;
  std::string bytes;
};

struct Plan {
  bool raw_greeting = false;
  size_t piece = 1;
  std::string greeting;
  std::vector<Record> records;
};

Plan plan_of(const uint8_t* data, size_t size) {
  Plan p;
  bool greeting_taken = false;
  p.raw_greeting = (data[0] & 1) != 0;
  p.piece = 1 + (data[0] >> 2);
  if ((data[0] & 2) != 0) p.records.push_back({0, std::string(kLogin)});
  for (size_t at = 1; at + 1 < size;) {
    const uint8_t kind = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    std::string bytes(reinterpret_cast<const char*>(data + at + 2), len);
    at += 2 + len;
    if ((kind & 8) != 0) {
      std::string many;
      for (int i = 0; i < 64; ++i) many += bytes;
      bytes = many.substr(0, kUploadRoom);
    }
    if (p.raw_greeting && !greeting_taken) {
      p.greeting = bytes;
      greeting_taken = true;
      continue;
    }
    p.records.push_back({kind, bytes});
  }
  return p;
}

std::string as_string(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A message's frame as a client makes it. *length: the length of its body;
// *read: what the daemon reads from it when it reads it at all (*right).
std::string frame_of(const Record& r, tc::SessionKeys& keys, size_t* length, bool* right,
                     std::string* read) {
  const int how = r.kind & 3;
  *right = false;
  if (how == 2) {
    *length = 0;
    return r.bytes;
  }
  std::string_view text = r.bytes;
  uint16_t lie = 0;
  if (how == 1) {
    if (text.size() >= 2)
      lie = static_cast<uint16_t>(tc::frame_length(reinterpret_cast<const uint8_t*>(text.data())));
    text.remove_prefix(std::min<size_t>(2, text.size()));
  }
  const tc::MessageKey key = keys.send_key();
  auto encoded = [&](size_t n) -> long {
    return tarvex::rsa_buffer_size(static_cast<int32_t>(n), 1, key.data());
  };
  // Too long for a command's buffer: padded for an upload's; too long for
  // that: cut.
  size_t room = (r.kind & 4) != 0 ? kUploadRoom : kCommandRoom;
  size_t most = tc::largest_fitting(room, encoded);
  if (text.size() >= most) {
    room = kUploadRoom;
    most = tc::largest_fitting(room, encoded);
    text = text.substr(0, most - 1);
  }
  tarvex::SecretBytes plain;
  if (how == 3) {
    plain.assign(text.begin(), text.end());
  } else {
    plain = tc::pad_message({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                            tc::padded_size(text.size(), most));
  }
  int32_t size = tarvex::rsa_buffer_size(static_cast<int32_t>(plain.size()), 1, key.data());
  std::string frame(tc::kFrameHeaderSize + static_cast<size_t>(size), '\0');
  int32_t n = size;
  const int32_t rc = tarvex::rsa_module()->rsa_encode(
      key.data(), plain.data(), static_cast<int32_t>(plain.size()),
      reinterpret_cast<uint8_t*>(frame.data()) + tc::kFrameHeaderSize, &n, 0);
  FUZZ_CHECK(rc == 0 && n == size);
  keys.count_sent();
  *length = static_cast<size_t>(n);
  // Without padding the text is read only when it happens to end like it.
  const long unpadded = how == 3 ? tc::unpadded_size(plain) : static_cast<long>(text.size());
  *right = (how == 0 || (how == 1 && lie == n) || how == 3) && unpadded >= 0;
  if (*right) *read = std::string(text.substr(0, static_cast<size_t>(unpadded)));
  tc::put_frame_length(how == 1 ? lie : static_cast<uint16_t>(n),
                       reinterpret_cast<uint8_t*>(frame.data()));
  return frame;
}

// What the client side saw and sent.
struct Client {
  std::string wire;      // the daemon's bytes after its greeting
  bool foretold = true;  // whether the rules below say what the daemon answers
  bool greeting_right = false;
  bool login_right = false;  // the first message is the right login, readable
  size_t messages = 0;       // messages sent after the greeting
  tc::Nonce daemon_nonce{}, own_nonce{};
  tc::Nonce seen_nonce{};  // the client's nonce as the daemon read it
};

bool read_exact(int fd, uint8_t* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return false;
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Sends bytes while the daemon runs; false once it has ended.
bool send_while(int fd, std::string_view bytes, const std::atomic<bool>& done) {
  while (!bytes.empty()) {
    if (done) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The nonce of a greeting at the start of bytes, when there is one there.
bool greeting_nonce(std::string_view bytes, tc::Nonce* nonce) {
  const auto* g = reinterpret_cast<const uint8_t*>(bytes.data());
  return bytes.size() >= tc::kGreetingFrameSize && tc::frame_length(g) == tc::kGreetingBodySize &&
         tc::greeting_version({g + 2, tc::kGreetingBodySize}, nonce) == tc::kProtocolVersion;
}

// The client's bytes: its greeting, then the records' frames.
std::string client_stream(const Plan& plan, Client* out) {
  std::string stream;
  out->own_nonce.fill(0x11);
  if (plan.raw_greeting) {
    stream = plan.greeting;
    // Of any other length, the greeting runs into the messages (or they into
    // it): what the daemon answers is not foretold here.
    out->foretold = plan.greeting.size() == tc::kGreetingFrameSize;
    tc::Nonce theirs{};
    out->greeting_right = out->foretold && greeting_nonce(plan.greeting, &theirs);
    if (out->greeting_right) out->own_nonce = theirs;
  } else {
    const auto mine = tc::make_greeting(out->own_nonce);
    stream.assign(mine.begin(), mine.end());
    out->greeting_right = true;
  }
  tc::SessionKeys keys(static_key(), out->daemon_nonce, out->own_nonce, tc::Direction::kToDaemon);
  for (const Record& r : plan.records) {
    size_t length = 0;
    bool right = false;
    std::string read;
    const std::string frame = frame_of(r, keys, &length, &right, &read);
    if (frame.empty()) continue;
    if (out->messages++ == 0)
      out->login_right = right && length <= kCommandRoom &&
                         std::string_view(read).substr(0, read.find('\0')) == kLogin;
    stream += frame;
  }
  // The nonce the daemon reads is in the first bytes of the stream, whatever
  // made them.
  out->seen_nonce = out->own_nonce;
  greeting_nonce(stream, &out->seen_nonce);
  return stream;
}

void play(int fd, int daemon_fd, const Plan& plan, bool apart, const std::atomic<bool>& done,
          Client* out) {
  uint8_t greeting[tc::kGreetingFrameSize];
  // The daemon greets first, whatever the client does.
  FUZZ_CHECK(read_exact(fd, greeting, sizeof greeting));
  FUZZ_CHECK(greeting_nonce({reinterpret_cast<const char*>(greeting), sizeof greeting},
                            &out->daemon_nonce));
  std::thread drain([&] {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out->wire.append(buf, n);
  });
  const std::string stream = client_stream(plan, out);
  // In pieces, each once the daemon has read everything before it, so that
  // every piece arrives in a receive of its own; not too many of them.
  const size_t piece = apart ? std::max(plan.piece, stream.size() / 256 + 1) : stream.size();
  for (size_t at = 0; at < stream.size(); at += piece) {
    if (!send_while(fd, std::string_view(stream).substr(at, piece), done)) break;
    for (int queued = 1; apart && !done && queued > 0;) {
      if (ioctl(daemon_fd, FIONREAD, &queued) != 0) break;
      if (queued > 0) std::this_thread::yield();
    }
  }
  shutdown(fd, SHUT_WR);
  drain.join();
}

// The temporary file of an upload in progress (a SWITCH may name one that
// does not exist).
bool is_upload(const std::string& path) {
  const std::string stem = scratch_path("tarvex");
  return path.size() == stem.size() + 6 && path.starts_with(stem) && std::filesystem::exists(path);
}

// The stand-ins for the process frame: the file in force always loads; an
// uploaded file loads unless it begins with '!'; a SWITCH to a name that
// begins with "ok" loads (and the file in force becomes switched.cfg).
struct Frame {
  std::string config = scratch_path("tarvex.cfg");
  std::vector<std::string> rereads;
  // Each upload that loaded: the file it replaces and its content.
  std::vector<std::pair<std::string, std::string>> uploads;
  tarvex::ControlHooks hooks;

  Frame() {
    hooks.reread = [this](const std::string& path) {
      rereads.push_back(path);
      if (path == config) return RereadResult::kLoaded;
      if (is_upload(path)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        if (s.str().starts_with("!")) {
          rereads.back() = "(refused upload)";
          return RereadResult::kKept;
        }
        uploads.push_back({config, s.str()});
        rereads.back() = "(upload)";
        return RereadResult::kLoaded;
      }
      return path.starts_with("ok") ? RereadResult::kLoaded : RereadResult::kKept;
    };
    hooks.config_path = [this] { return config; };
    hooks.set_config_path = [this](const std::string&) { config = scratch_path("switched.cfg"); };
    hooks.end_process = [](int) { std::abort(); };
    hooks.control_enabled = [] { return true; };
  }
};

struct Outcome {
  std::vector<std::string> messages;  // the daemon's, decoded
  std::string log;
  std::vector<std::string> rereads;
  std::string config;  // the file in force at the end
  tarvex::SessionEnd::Outcome ended = tarvex::SessionEnd::Outcome::kConnectionEnds;
  bool operator==(const Outcome& o) const {
    return messages == o.messages && log == o.log && rereads == o.rereads && config == o.config &&
           ended == o.ended;
  }
};

std::vector<std::string> decoded(const Client& c) {
  tc::SessionKeys keys(static_key(), c.daemon_nonce, c.seen_nonce, tc::Direction::kToDaemon);
  std::vector<std::string> out;
  const auto* w = reinterpret_cast<const uint8_t*>(c.wire.data());
  for (size_t at = 0; at < c.wire.size();) {
    // The daemon sends its frames whole.
    FUZZ_CHECK(at + tc::kFrameHeaderSize <= c.wire.size());
    const size_t length = tc::frame_length(w + at);
    FUZZ_CHECK(at + tc::kFrameHeaderSize + length <= c.wire.size());
    const tc::MessageKey key = keys.receive_key();
    const int32_t room = tarvex::rsa_buffer_size(static_cast<int32_t>(length), 0, key.data());
    FUZZ_CHECK(room >= 0);
    tarvex::SecretBytes text(static_cast<size_t>(room) + 1);
    int32_t n = static_cast<int32_t>(length);
    FUZZ_CHECK(tarvex::rsa_module()->rsa_decode(key.data(), w + at + 2, n, text.data(), &n, 0) ==
               0);
    const long size = tc::unpadded_size({text.data(), static_cast<size_t>(n)});
    FUZZ_CHECK(size >= 0);
    keys.count_received();
    out.push_back(as_string({text.data(), static_cast<size_t>(size)}));
    at += tc::kFrameHeaderSize + length;
  }
  return out;
}

// The temporary files' names vary from run to run.
std::string without_temp_names(std::string text) {
  const std::string stem = scratch_path("tarvex");
  for (size_t at = 0; (at = text.find(stem, at)) != std::string::npos; at += stem.size()) {
    if (at + stem.size() + 6 <= text.size() && text.compare(at + stem.size(), 4, ".cfg") != 0)
      text.replace(at + stem.size(), 6, "XXXXXX");
  }
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void reset_files() {
  for (const auto& f : std::filesystem::directory_iterator(scratch_folder())) {
    if (f.path().filename() != "log") std::filesystem::remove(f.path());
  }
  std::ofstream(scratch_path("tarvex.cfg")) << kConfig;
  std::ofstream(scratch_path("switched.cfg")) << kConfig << "# switched\n";
  std::filesystem::resize_file(scratch_path("log"), 0);
}

// A reply text as it is sent: with its zero byte.
std::string sent(std::string_view text) { return std::string(text) + '\0'; }

// What the answers to uploads (the -150 and the reply behind it) and the
// uploads' loads must agree on.
class Uploads {
 public:
  explicit Uploads(const std::vector<std::string>& rereads) {
    for (const std::string& r : rereads) {
      if (r == "(upload)" || r == "(refused upload)") verdicts_.push_back(r);
    }
  }
  // The reply that ends an upload, and whether it is the last message.
  void ended(const std::string& reply, bool last) {
    // An upload that was cut before its end is not loaded, and the
    // connection ends: nothing behind it is read as a command.
    const bool loaded = next() == "(upload)";
    const bool refused = next() == "(refused upload)";
    installed_last_ = reply == sent("-201 Operation Complete");
    if (installed_last_) {
      FUZZ_CHECK(loaded);
    } else {
      FUZZ_CHECK(reply == sent("-504 Error receiving config") && (last || refused));
    }
    // Loaded, but not put in place: the daemon ends.
    install_failed_ = !installed_last_ && loaded;
    if (installed_last_ || refused || (last && loaded)) ++at_;
  }
  bool all_answered() const { return at_ == verdicts_.size(); }
  bool installed_last() const { return installed_last_; }
  bool install_failed() const { return install_failed_; }

 private:
  std::string next() const { return at_ < verdicts_.size() ? verdicts_[at_] : ""; }
  std::vector<std::string> verdicts_;  // what each upload's file did when loaded, in order
  size_t at_ = 0;
  bool installed_last_ = false;
  bool install_failed_ = false;
};

// Configuration data (SHOWCONFIG) from m[*i] on: whole chunks up to the
// size, then a reply; *i is left at the reply.
void skip_config_data(const std::vector<std::string>& m, size_t* i) {
  tarvexctl::ConfigStream data;
  for (; *i < m.size() && !data.complete(); ++*i)
    FUZZ_CHECK(data.take(fuzz::bytes_of(m[*i])).kind == tarvexctl::ConfigStream::Kind::kData);
  FUZZ_CHECK(*i < m.size() && m[*i] == sent("-201 Operation Complete"));
}

// The lines of STATUS from m[*i] on: one "key value" line each, then a
// reply; *i is left at the reply.
void skip_lines(const std::vector<std::string>& m, size_t* i) {
  for (; *i < m.size() && !tarvexctl::is_reply(fuzz::bytes_of(m[*i])); ++*i)
    FUZZ_CHECK(m[*i].find('\n') == m[*i].size() - 1 && m[*i].find(' ') != std::string::npos);
  FUZZ_CHECK(*i < m.size() && m[*i] == sent("-201 Operation Complete"));
}

// The answers after the login's (see the top).
void check_session(const Outcome& o, const Client& c, const Frame& f) {
  const std::vector<std::string>& m = o.messages;
  Uploads uploads(o.rereads);
  size_t replies = 0;
  bool in_upload = false;
  for (size_t i = 1; i < m.size(); ++i) {
    // Data that is not a reply: a configuration (its first message has the
    // size of the file in front), or lines.
    if (!tarvexctl::is_reply(fuzz::bytes_of(m[i]))) {
      tarvexctl::ConfigStream config;
      const bool data =
          config.take(fuzz::bytes_of(m[i])).kind == tarvexctl::ConfigStream::Kind::kData;
      data ? skip_config_data(m, &i) : skip_lines(m, &i);
    }
    const bool last = i + 1 == m.size();
    const bool starts_upload = m[i] == sent("-150 Start Send config file.\\n");
    FUZZ_CHECK(!(starts_upload && in_upload));
    if (starts_upload) {
      in_upload = true;
      continue;
    }
    ++replies;
    for (const char* closing : {"-599", "-299", "-202"})
      FUZZ_CHECK(!m[i].starts_with(closing) || last);
    if (in_upload) uploads.ended(m[i], last);
    in_upload = false;
  }
  FUZZ_CHECK(uploads.all_answered());
  // One answer per message at most; the login's was the first.
  FUZZ_CHECK(replies + 1 <= c.messages);
  FUZZ_CHECK((o.ended == tarvex::SessionEnd::Outcome::kProcessEnds) ==
             (m.back() == sent("-202 See You later...") || uploads.install_failed()));
  // The upload put in place last is the file it loaded as, CR LF added to a
  // size that is a multiple of 65536.
  if (uploads.installed_last()) {
    const auto& [target, content] = f.uploads.back();
    FUZZ_CHECK(read_file(target) == content + (content.size() % 65536 == 0 ? "\r\n" : ""));
  }
}

// The rules of the daemon's answers (see the top).
void check_answers(const Outcome& o, const Client& c, const Frame& f) {
  if (!c.foretold) return;
  if (!c.greeting_right) {
    FUZZ_CHECK(o.messages.empty());
    return;
  }
  if (!c.login_right) {
    FUZZ_CHECK(o.messages == std::vector<std::string>{sent("-500 Authentication error")});
    return;
  }
  FUZZ_CHECK(!o.messages.empty() && o.messages[0] == sent("-200 Authentication ok"));
  check_session(o, c, f);
}

Outcome run(const Plan& plan, bool apart, Client* client, Frame* frame) {
  reset_files();
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  Outcome out;
  std::atomic<bool> done{false};
  {
    Confined confined;
    std::thread peer(play, fds[1], fds[0], std::cref(plan), apart, std::cref(done), client);
    tarvex::ControlConnection c;
    c.socket = fds[0];
    // Far beyond any wait here: a loaded machine must not make the two runs
    // differ by a time-out.
    c.login_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const LoginOutcome login = tarvex::control_handshake(c);
    if (login == LoginOutcome::kPassed) {
      out.ended = tarvex::control_session(c, frame->hooks).outcome;
    } else if (login == LoginOutcome::kRefused) {
      tarvex::control_send_text(c, "-500 Authentication error");
    }
    done = true;
    shutdown(fds[0], SHUT_RDWR);
    peer.join();
  }
  close(fds[0]);
  close(fds[1]);
  out.messages = decoded(*client);
  // The times STATUS tells differ from run to run.
  for (std::string& m : out.messages) {
    for (const char* key : {"started ", "uptime ", "config-modified ", "config-loaded "}) {
      if (m.starts_with(key) && m.ends_with("\n")) m = key + std::string("*\n");
    }
  }
  // A greeting of another length makes the daemon read encrypted bytes,
  // new in every run, as a length: then its log texts are not compared.
  if (client->foretold) out.log = without_temp_names(fuzz::log_texts());
  out.rereads = frame->rereads;
  out.config = read_file(frame->config);
  // No temporary file is left behind.
  for (const auto& f : std::filesystem::directory_iterator(scratch_folder())) {
    const std::string name = f.path().filename().string();
    FUZZ_CHECK(name == "log" || name == "tarvex.cfg" || name == "switched.cfg");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_log();
  allow_module(TARVEX_FUZZ_RSA);
  if (!tarvex::bind_rsa_module({TARVEX_FUZZ_RSA})) std::abort();
  auto gen = std::make_shared<tarvex::Generation>();
  gen->globals.controllogin = "admin";
  tarvex::Digest33 digest{};
  const tarvex::Sha256Digest d = tarvex::sha256(std::string_view("secret"));
  std::copy(d.begin(), d.end(), digest.begin());
  gen->globals.control_digest = digest;
  gen->globals.rsa_key = static_key();
  gen->globals.timeout = 60000;
  tarvex::publish_generation(gen);
  // Below the lines of each receive, whose counts depend on the cuts.
  tarvex::log_set_threshold(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Plan plan = plan_of(data, size);
  Client apart_client, whole_client;
  Frame apart_frame, whole_frame;
  const Outcome apart = run(plan, true, &apart_client, &apart_frame);
  const Outcome whole = run(plan, false, &whole_client, &whole_frame);
  if (!(apart == whole)) {
    std::fprintf(stderr, "in pieces: %zu messages, log:\n%s\nwhole: %zu messages, log:\n%s\n",
                 apart.messages.size(), apart.log.c_str(), whole.messages.size(),
                 whole.log.c_str());
  }
  FUZZ_CHECK(apart == whole);
  check_answers(whole, whole_client, whole_frame);
  return 0;
}
