// What tarvexctl makes of the daemon's messages: reply texts, LIST lines and
// the SHOWCONFIG stream. Free of the connection, so that any message a
// daemon (or anyone in its place) can send is tried on it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvexctl {

// A reply text of the daemon ("-201 Operation Complete"), without its zero byte.
struct Reply {
  std::string text;
  bool success() const { return text.size() >= 2 && text[0] == '-' && text[1] == '2'; }
  bool intermediate() const { return text.size() >= 2 && text[0] == '-' && text[1] == '1'; }
};

// Whether a received message is a reply text: it begins with "-" and a
// digit, ends with its zero byte and holds no other.
bool is_reply(std::span<const uint8_t> message);
Reply as_reply(std::span<const uint8_t> message);

// A LIST line as one line of text, without its line end. The daemon escapes
// the user names it lists, so a backslash here is already its escape; a
// control character left in a line (from an older daemon) is shown as \xNN
// and cannot forge a line of its own.
std::string list_line_text(std::span<const uint8_t> message);

// The daemon's answer to SHOWCONFIG, message by message: the first data
// message is the 4-byte size and as much of the file as fits in one chunk,
// later ones the rest; a message is told from the reply by its size. After
// the last byte of the file (complete) only the reply is left.
class ConfigStream {
 public:
  enum class Kind {
    kData,        // file data, in data
    kReply,       // the reply: the transfer ended (before its end, or for an empty file)
    kUnexpected,  // the first message is neither data nor a reply
  };
  struct Taken {
    Kind kind;
    std::span<const uint8_t> data;
  };
  // The next message; not called once complete or after a reply.
  Taken take(std::span<const uint8_t> message);

  bool started() const { return started_; }
  bool complete() const { return started_ && got_ >= total_; }
  uint32_t total() const { return total_; }
  uint64_t got() const { return got_; }

 private:
  bool started_ = false;
  uint32_t total_ = 0;
  uint64_t got_ = 0;
};

}  // namespace tarvexctl
