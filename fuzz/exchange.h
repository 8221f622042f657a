// Plays a peer's bytes to a step of the daemon through a socket pair, either
// in pieces (each sent once the step has read everything before it, so that
// every piece arrives in a receive of its own) or all at once, and records
// what the step did. A fragmented exchange must come out exactly as the
// whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/config/generation.h"

namespace fuzz {

struct Outcome {
  int result = 0;
  std::string sent;  // what the step sent to the peer
  std::string left;  // what it left unread: in the socket, and in hand (held)
  std::string log;   // the main log's texts, without their time stamps
  // Texts that differ from run to run (a port the system chose), blanked in
  // sent and log before two outcomes are compared.
  std::vector<std::string> varying;
  // What was left matters only after a success (result 0): then the relay
  // sends it on; after a failure the connection is closed.
  bool operator==(const Outcome& o) const {
    return result == o.result && sent == o.sent && log == o.log && (result != 0 || left == o.left);
  }
};

using Step = std::function<int(int fd, Outcome* out)>;

// Splits data into pieces: a length byte, then as many bytes (0 or more than
// remain: the rest).
std::vector<std::string> pieces_of(const uint8_t* data, size_t size);

// Runs step(fd, out) on one end of a socket pair while the other end sends
// the pieces, then ends its stream. The step may put what it read ahead and
// kept into out->left, and varying texts into out->varying. The main log
// must be the one use_log set.
Outcome exchange(const std::vector<std::string>& pieces, bool apart, const Step& step);

// Runs the exchange twice, in pieces and whole, and checks that both come
// out the same; returns the outcome.
Outcome same_in_pieces(const std::vector<std::string>& pieces, const Step& step);

// The main log goes to "log" in the scratch folder, where the exchanges
// read it back.
void use_log();
// Reads text as the configuration (aborting when it does not read) and puts
// it in force, with the two built-in methods, as a load does; returns it.
std::shared_ptr<const tarvex::Generation> run_configuration(const char* text);
// The texts of that log, without their time stamps.
std::string log_texts();

}  // namespace fuzz
