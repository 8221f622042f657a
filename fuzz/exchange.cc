// See exchange.h.
#include "fuzz/exchange.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "daemon/config/reader.h"
#include "daemon/log/log.h"
#include "fuzz/check.h"
#include "fuzz/sandbox.h"

namespace fuzz {

namespace {

// A send may take only part of the bytes, so the loop goes on from where the last one ended. When
// the step's end is already closed, MSG_NOSIGNAL turns the SIGPIPE that would kill the process
// into an error, and the rest is dropped.
void send_all(int fd, const std::string& piece) {
  for (size_t sent = 0; sent < piece.size();) {
    const ssize_t n = send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The peer: each piece once the step has taken everything before it; all
// at once when not apart, and whatever is left at once when the step has
// returned. (Many small pieces queued unread would fill the socket's buffer,
// each costing far more than its bytes, and block the peer for good.)
void play(int fd, int step_fd, const std::vector<std::string>& pieces, bool apart,
          const std::atomic<bool>& step_done) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!apart || step_done) {
      std::string rest;
      for (; i < pieces.size(); ++i) rest += pieces[i];
      send_all(fd, rest);
      break;
    }
    send_all(fd, pieces[i]);
    // Starting queued at 1 makes the loop ask at least once. FIONREAD on the step's own end counts
    // the bytes it has not yet received; at 0 the next piece can go out without joining this one.
    // A step that has returned reads no more, so step_done must end the wait too.
    for (int queued = 1; !step_done && queued > 0;) {
      if (ioctl(step_fd, FIONREAD, &queued) != 0) break;
      if (queued > 0) std::this_thread::yield();
    }
  }
  shutdown(fd, SHUT_WR);
}

// Reads until the other end has shut down its sending side; before that the last recv would block.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  return out;
}

bool is_stamp(const std::string& line) {
  // "YYYY-MM-DD HH:MM:SS : "
  static const char kShape[] = "dddd-dd-dd dd:dd:dd : ";
  // sizeof counts the closing NUL, so the shape is 22 characters, the same 22 that log_texts cuts
  // off.
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string log_texts() {
  std::ifstream in(scratch_path("log"), std::ios::binary);
  std::string out, line;
  while (std::getline(in, line)) {
    out += is_stamp(line) ? line.substr(22) : line;
    out += '\n';
  }
  return out;
}

// The bytes 2 'a' 'b' 0 'c' 'd' give "ab" and "cd". A length byte with nothing behind it gives an
// empty piece.
std::vector<std::string> pieces_of(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < size;) {
    size_t len = data[at++];
    if (len == 0 || len > size - at) len = size - at;
    pieces.emplace_back(reinterpret_cast<const char*>(data + at), len);
    at += len;
  }
  return pieces;
}

Outcome exchange(const std::vector<std::string>& pieces, bool apart, const Step& step) {
  // Drops the lines of earlier exchanges. resize_file throws when the file is missing, so use_log
  // has to come first.
  std::filesystem::resize_file(scratch_path("log"), 0);
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  Outcome out;
  std::atomic<bool> step_done{false};
  {
    Confined confined;
    std::thread peer(play, fds[1], fds[0], std::cref(pieces), apart, std::cref(step_done));
    out.result = step(fds[0], &out);
    // Must come before the join: if the step left bytes unread, the peer is still waiting for them
    // to go.
    step_done = true;
    peer.join();
  }
  // Appended, because bytes the step read ahead and put in left came before those still in the
  // socket.
  out.left += drain(fds[0]);
  shutdown(fds[0], SHUT_WR);
  out.sent = drain(fds[1]);
  close(fds[0]);
  close(fds[1]);
  out.log = log_texts();
  for (const std::string& v : out.varying) {
    // An empty text would be found at the same place forever.
    if (v.empty()) continue;
    for (std::string* text : {&out.sent, &out.log}) {
      for (size_t at = 0; (at = text->find(v, at)) != std::string::npos; at += v.size()) {
        text->replace(at, v.size(), std::string(v.size(), '*'));
      }
    }
  }
  return out;
}

Outcome same_in_pieces(const std::vector<std::string>& pieces, const Step& step) {
  const Outcome apart = exchange(pieces, true, step);
  Outcome whole = exchange(pieces, false, step);  // not const: moved out at the end
  if (!(apart == whole)) {
    std::fprintf(stderr,
                 "in pieces: result %d, sent %zu bytes, left %zu, log:\n%s\n"
                 "whole: result %d, sent %zu bytes, left %zu, log:\n%s\n",
                 apart.result, apart.sent.size(), apart.left.size(), apart.log.c_str(),
                 whole.result, whole.sent.size(), whole.left.size(), whole.log.c_str());
  }
  FUZZ_CHECK(apart == whole);
  return whole;
}

void use_log() {
  std::ofstream(scratch_path("log")).flush();
  tarvex::log_set_main_file(scratch_path("log"));
}

std::shared_ptr<const tarvex::Generation> run_configuration(const char* text) {
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is read.
  std::ofstream(scratch_path("cfg")) << text;
  auto parsed = tarvex::read_configuration(scratch_path("cfg"));
  if (!parsed) std::abort();
  auto gen = std::make_shared<tarvex::Generation>();
  gen->auth_methods.push_back(tarvex::AuthMethod{0, {}, {}, {}});
  gen->auth_methods.push_back(tarvex::AuthMethod{2, {}, {}, {}});
  tarvex::install_parsed_lists(*parsed, gen.get());
  tarvex::publish_generation(gen);
  return gen;
}

}  // namespace fuzz
