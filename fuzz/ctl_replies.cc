// What tarvexctl makes of the daemon's messages: a reply is told by its
// form alone; a LIST line prints as one line without a control character;
// the SHOWCONFIG stream keeps only bytes of its data messages, in order and
// never more than the size, and ends at a reply or at the size. A file sent
// as the daemon sends it comes out as that file, also when the daemon cuts
// the transfer short with its refusal.
//
// Input: one byte, the number of times the rest is repeated to make the file
// of the round trip (so that it spans several chunks); the rest, cut into
// messages (each a length byte and as many bytes, 0 or more than remain: the
// rest), is the daemon's answer to SHOWCONFIG.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/control_protocol.h"
#include "fuzz/check.h"
#include "fuzz/config_transfer.h"
#include "fuzz/exchange.h"
#include "tools/tarvexctl/replies.h"

namespace {

namespace tc = tarvex::control;
using tarvexctl::ConfigStream;

using Bytes = std::span<const uint8_t>;

void check_reply(Bytes m) {
  const bool nul_inside = !m.empty() && std::memchr(m.data(), 0, m.size() - 1) != nullptr;
  const bool form = m.size() >= 3 && m[0] == '-' && m[1] >= '0' && m[1] <= '9' && m.back() == 0;
  FUZZ_CHECK(tarvexctl::is_reply(m) == (form && !nul_inside));
  if (!tarvexctl::is_reply(m)) return;
  const tarvexctl::Reply r = tarvexctl::as_reply(m);
  FUZZ_CHECK(r.text.size() == m.size() - 1 && r.text.find('\0') == std::string::npos);
  FUZZ_CHECK(r.success() == (m[1] == '2') && r.intermediate() == (m[1] == '1'));
}

void check_list_line(Bytes m) {
  const std::string line = tarvexctl::list_line_text(m);
  FUZZ_CHECK(line.size() <= 4 * m.size());
  bool plain = true;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 == m.size() && m[i] == '\n') break;
    plain = plain && m[i] >= 0x20 && m[i] != 0x7f;
  }
  for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  // A line without control characters prints as it came, without its end.
  if (plain) {
    const size_t n = !m.empty() && m.back() == '\n' ? m.size() - 1 : m.size();
    FUZZ_CHECK(line.size() == n && std::memcmp(line.data(), m.data(), n) == 0);
  }
}

// Feeds the messages until the stream is complete or a message ends it;
// the file data kept. *end: the kind of the last message taken (data when
// none ended it).
std::string fetch(const std::vector<std::string>& messages, ConfigStream* s,
                  ConfigStream::Kind* end, size_t* used) {
  std::string file;
  *end = ConfigStream::Kind::kData;
  *used = 0;
  for (const std::string& m : messages) {
    if (s->complete()) break;
    ++*used;
    const bool first = !s->started();
    const ConfigStream::Taken t = s->take(fuzz::bytes_of(m));
    *end = t.kind;
    const bool reply = t.kind == ConfigStream::Kind::kReply;
    FUZZ_CHECK(t.kind == ConfigStream::Kind::kData ||
               (t.data.empty() && (reply ? tarvexctl::is_reply(fuzz::bytes_of(m)) : first)));
    if (t.kind != ConfigStream::Kind::kData) break;
    const size_t skip = first ? tc::kConfigSizeField : 0;
    FUZZ_CHECK(!first ||
               m.size() == std::min<uint64_t>(uint64_t{s->total()} + skip, tc::kConfigChunk));
    FUZZ_CHECK(t.data.empty() ||
               (t.data.data() == reinterpret_cast<const uint8_t*>(m.data()) + skip &&
                t.data.size() + skip <= m.size()));
    file.append(reinterpret_cast<const char*>(t.data.data()), t.data.size());
    FUZZ_CHECK(s->got() == file.size() && s->got() <= s->total());
  }
  return file;
}

const std::string kComplete = std::string("-201 Operation Complete") + '\0';
const std::string kRefused = std::string("-503 Error sending config") + '\0';

void round_trip(const std::string& file) {
  std::vector<std::string> messages =
      file.empty() ? std::vector<std::string>{} : fuzz::config_messages(file);
  // The whole file, then its reply (an empty file sends only the reply).
  std::vector<std::string> all = messages;
  all.push_back(kComplete);
  ConfigStream whole;
  ConfigStream::Kind end;
  size_t used = 0;
  const std::string got = fetch(all, &whole, &end, &used);
  FUZZ_CHECK(file.empty() ? end == ConfigStream::Kind::kReply && got.empty()
                          : whole.complete() && got == file && used == messages.size());
  // Cut short after each chunk but the last: the refusal ends it, unless it
  // is exactly as long as the chunk that was due (then only the size tells
  // it from data, as the protocol has it).
  for (size_t cut = 1; cut < messages.size(); ++cut) {
    std::vector<std::string> part(messages.begin(), messages.begin() + cut);
    part.push_back(kRefused);
    ConfigStream s;
    fetch(part, &s, &end, &used);
    if (messages[cut].size() != kRefused.size()) FUZZ_CHECK(end == ConfigStream::Kind::kReply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> messages = fuzz::pieces_of(data + 1, size - 1);
  for (const std::string& m : messages) {
    check_reply(fuzz::bytes_of(m));
    check_list_line(fuzz::bytes_of(m));
  }
  ConfigStream s;
  ConfigStream::Kind end;
  size_t used = 0;
  fetch(messages, &s, &end, &used);

  std::string file;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Up to a few chunks: enough for every way a transfer can be cut.
  for (int i = 0; i < data[0] && !rest.empty() && file.size() < 4 * tc::kConfigChunk; ++i)
    file += rest;
  round_trip(file);
  return 0;
}
