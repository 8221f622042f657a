#include "daemon/wire/wire_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvex::wire {

namespace {

constexpr size_t kMaxField = 255;

uint16_t read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string_view text_at(Bytes in, size_t at, size_t length) {
  return {reinterpret_cast<const char*>(in.data() + at), length};
}

// Appends bytes to out behind *at; false when they do not fit.
class Writer {
 public:
  explicit Writer(Out out) : out_(out) {}
  void byte(uint8_t b) { bytes(&b, 1); }
  void bytes(const void* p, size_t n) {
    if (n == 0) return;
    if (!fits_ || out_.size() - at_ < n) {
      fits_ = false;
      return;
    }
    std::memcpy(out_.data() + at_, p, n);
    at_ += n;
  }
  void text(std::string_view t) { bytes(t.data(), t.size()); }
  size_t written() const { return fits_ ? at_ : 0; }

 private:
  Out out_;
  size_t at_ = 0;
  bool fits_ = true;
};

// The length of an address field of this type from its first byte on.
size_t address_length(AddressType type, uint8_t first) {
  switch (type) {
    case AddressType::kName:
      return 1 + size_t{first} + 2;
    case AddressType::kIpv6:
      return 16 + 2;
    case AddressType::kIpv4:
    default:
      return 4 + 2;
  }
}

bool is_password_version(uint8_t v) { return v == kPasswordVersion || v == 5; }

bool write_address(Writer& w, const Address& a) {
  w.byte(to_byte(a.type));
  switch (a.type) {
    case AddressType::kIpv4:
      w.bytes(&a.ipv4, 4);
      break;
    case AddressType::kName:
      if (a.name.size() > kMaxField) return false;
      w.byte(static_cast<uint8_t>(a.name.size()));
      w.text(a.name);
      break;
    case AddressType::kIpv6:
      w.bytes(a.ipv6.data(), a.ipv6.size());
      break;
    default:
      return false;
  }
  w.bytes(&a.port, 2);
  return true;
}

}  // namespace

Parse decode_greeting(Bytes in, Greeting* out) {
  if (in.size() < 2) return Parse::more(2);
  size_t length = 2 + size_t{in[1]};
  if (in.size() < length) return Parse::more(length);
  out->version = in[0];
  out->methods = in.subspan(2, in[1]);
  return Parse::done(length);
}

size_t encode_greeting(uint8_t version, Bytes methods, Out out) {
  size_t n = std::min(methods.size(), kMaxField);
  Writer w(out);
  w.byte(version);
  w.byte(static_cast<uint8_t>(n));
  w.bytes(methods.data(), n);
  return w.written();
}

Parse decode_method_choice(Bytes in, MethodChoice* out) {
  if (in.size() < 2) return Parse::more(2);
  out->version = in[0];
  out->method = static_cast<Method>(in[1]);
  return Parse::done(2);
}

std::array<uint8_t, 2> encode_method_choice(uint8_t version, Method method) {
  return {version, to_byte(method)};
}

Parse decode_password_request(Bytes in, PasswordRequest* out) {
  if (in.size() < 2) return Parse::more(2);
  size_t user_length = in[1];
  size_t head = 2 + user_length + 1;
  out->version = in[0];
  out->head = head;
  if (!is_password_version(in[0])) return Parse::malformed();
  if (in.size() < head) return Parse::more(head);
  out->user = text_at(in, 2, user_length);
  size_t password_length = in[head - 1];
  size_t length = head + password_length;
  if (in.size() < length) return Parse::more(length);
  out->password = text_at(in, head, password_length);
  return Parse::done(length);
}

size_t encode_password_request(std::string_view user, std::string_view password, Out out) {
  if (user.size() > kMaxField || password.size() > kMaxField) return 0;
  Writer w(out);
  w.byte(kPasswordVersion);
  w.byte(static_cast<uint8_t>(user.size()));
  w.text(user);
  w.byte(static_cast<uint8_t>(password.size()));
  w.text(password);
  return w.written();
}

Parse decode_password_reply(Bytes in, PasswordReply* out) {
  if (in.size() < 2) return Parse::more(2);
  out->version = in[0];
  out->status = static_cast<PasswordStatus>(in[1]);
  return is_password_version(in[0]) ? Parse::done(2) : Parse::malformed();
}

std::array<uint8_t, 2> encode_password_reply(uint8_t version, PasswordStatus status) {
  return {version, to_byte(status)};
}

Parse decode_address(AddressType type, Bytes field, Address* out) {
  if (field.empty()) return Parse::more(1);
  size_t length = address_length(type, field[0]);
  if (field.size() < length) return Parse::more(length);
  Address a;
  a.type = type;
  switch (type) {
    case AddressType::kIpv4:
      a.ipv4 = read32(field.data());
      break;
    case AddressType::kName:
      a.name = text_at(field, 1, field[0]);
      break;
    case AddressType::kIpv6:
      std::memcpy(a.ipv6.data(), field.data(), a.ipv6.size());
      break;
    default:
      // Not decoded; the caller refuses the type.
      *out = a;
      return Parse::done(length);
  }
  a.port = read16(field.data() + length - 2);
  *out = a;
  return Parse::done(length);
}

Parse decode_socks5(Bytes in, Socks5Message* out) {
  // Version, code, reserved, type and the first address byte.
  constexpr size_t kHead = 5;
  // The length of a message with an IPv4 address: a bad head is judged once
  // this much is in hand.
  constexpr size_t kJudged = 10;
  if (in.size() < kHead) return Parse::more(kHead);
  out->version = in[0];
  out->code = in[1];
  out->address.type = static_cast<AddressType>(in[3]);
  if (in[0] != 5 || in[2] != 0)
    return in.size() < kJudged ? Parse::more(kJudged) : Parse::malformed();
  Parse field = decode_address(out->address.type, in.subspan(4), &out->address);
  if (field.needs_more()) return Parse::more(4 + field.size);
  return Parse::done(4 + field.size);
}

size_t encode_socks5(uint8_t code, const Address& address, Out out) {
  Writer w(out);
  w.byte(5);
  w.byte(code);
  w.byte(0);
  if (!write_address(w, address)) return 0;
  return w.written();
}

bool Socks4Request::names_host() const {
  const auto* b = reinterpret_cast<const uint8_t*>(&ipv4);
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0;
}

Parse decode_nul_text(Bytes in, std::string_view* text) {
  if (in.empty()) return Parse::to_nul();
  const void* nul = std::memchr(in.data(), 0, in.size());
  if (!nul) return Parse::to_nul();
  size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - in.data());
  *text = text_at(in, 0, length);
  return Parse::done(length + 1);
}

Parse decode_socks4_request(Bytes in, Socks4Request* out) {
  constexpr size_t kFixed = 8;
  if (!in.empty() && in[0] != 4) return Parse::malformed();
  if (in.size() < kFixed) return Parse::more(kFixed);
  out->version = in[0];
  out->command = in[1];
  out->port = read16(in.data() + 2);
  out->ipv4 = read32(in.data() + 4);
  Parse id = decode_nul_text(in.subspan(kFixed), &out->user_id);
  if (!id.is_done()) return id;
  return Parse::done(kFixed + id.size);
}

size_t encode_socks4_request(uint8_t command, uint16_t port, uint32_t ipv4,
                             std::string_view user_id, Out out) {
  if (user_id.find('\0') != std::string_view::npos) return 0;
  Writer w(out);
  w.byte(4);
  w.byte(command);
  w.bytes(&port, 2);
  w.bytes(&ipv4, 4);
  w.text(user_id);
  w.byte(0);
  return w.written();
}

Parse decode_socks4_reply(Bytes in, Socks4Reply* out) {
  if (in.size() < 8) return Parse::more(8);
  out->version = in[0];
  out->code = in[1];
  out->port = read16(in.data() + 2);
  out->ipv4 = read32(in.data() + 4);
  return in[0] == 0 ? Parse::done(8) : Parse::malformed();
}

std::array<uint8_t, 8> encode_socks4_reply(uint8_t code, uint16_t port, uint32_t ipv4) {
  std::array<uint8_t, 8> b{0, code};
  std::memcpy(b.data() + 2, &port, 2);
  std::memcpy(b.data() + 4, &ipv4, 4);
  return b;
}

Parse decode_udp_header(Bytes in, UdpHeader* out) {
  constexpr size_t kHead = 4;
  if (in.size() < kHead) return Parse::more(kHead);
  if (in[0] != 0 || in[1] != 0) return Parse::malformed();
  out->fragment = in[2];
  out->address.type = static_cast<AddressType>(in[3]);
  Parse field = decode_address(out->address.type, in.subspan(kHead), &out->address);
  if (field.needs_more()) return Parse::more(kHead + field.size);
  return Parse::done(kHead + field.size);
}

size_t encode_udp_header(const Address& address, Out out) {
  Writer w(out);
  w.byte(0);
  w.byte(0);
  w.byte(0);
  if (!write_address(w, address)) return 0;
  return w.written();
}

size_t wrap_udp_datagram(const Address& address, Out buf, size_t length) {
  std::array<uint8_t, 4 + 1 + 255 + 2> header;  // the longest: a name of 255
  const size_t n = encode_udp_header(address, header);
  if (n == 0 || length > buf.size() || n > buf.size() - length) return 0;
  std::memmove(buf.data() + n, buf.data(), length);
  std::memcpy(buf.data(), header.data(), n);
  return n + length;
}

}  // namespace tarvex::wire
