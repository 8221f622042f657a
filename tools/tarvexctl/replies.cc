// See replies.h.
#include "tools/tarvexctl/replies.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/control_protocol.h"

namespace tarvexctl {

namespace tc = tarvex::control;

bool is_reply(std::span<const uint8_t> m) {
  if (m.size() < 3 || m[0] != '-' || m[1] < '0' || m[1] > '9' || m.back() != 0) return false;
  return std::memchr(m.data(), 0, m.size() - 1) == nullptr;
}

Reply as_reply(std::span<const uint8_t> m) { return Reply{std::string(m.begin(), m.end() - 1)}; }

std::string list_line_text(std::span<const uint8_t> m) {
  size_t n = m.size();
  if (n > 0 && m[n - 1] == '\n') --n;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = m[i];
    if (b < 0x20 || b == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

ConfigStream::Taken ConfigStream::take(std::span<const uint8_t> m) {
  if (!started_) {
    // An empty file sends only the reply.
    const uint32_t total = m.size() >= tc::kConfigSizeField ? tc::config_size(m.data()) : 0;
    if (m.size() < tc::kConfigSizeField ||
        m.size() != std::min<uint64_t>(uint64_t{total} + tc::kConfigSizeField, tc::kConfigChunk))
      return {is_reply(m) ? Kind::kReply : Kind::kUnexpected, {}};
    started_ = true;
    total_ = total;
    got_ = m.size() - tc::kConfigSizeField;
    return {Kind::kData, m.subspan(tc::kConfigSizeField)};
  }
  // A message of any other size than the chunk due may be the reply that
  // cuts the transfer short.
  if (m.size() != std::min<uint64_t>(total_ - got_, tc::kConfigChunk) && is_reply(m))
    return {Kind::kReply, {}};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(m.size(), total_ - got_));
  got_ += n;
  return {Kind::kData, m.first(n)};
}

}  // namespace tarvexctl
