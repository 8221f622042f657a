// The wire codec on its own: each decoder on any bytes, framed as
// fuzz/framing.h says.
//
// Input: one byte choosing the decoder, then the bytes.
#include "daemon/wire/wire_codec.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/framing.h"

namespace {

namespace wire = tarvex::wire;
using wire::Bytes;
using wire::Parse;

using fuzz::Codec;

std::vector<uint8_t> encoded(const std::function<size_t(wire::Out)>& encode) {
  std::vector<uint8_t> out(70000);
  out.resize(encode(out));
  return out;
}

template <size_t N>
std::vector<uint8_t> bytes(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

bool known(const wire::Address& a) {
  return a.type == wire::AddressType::kIpv4 || a.type == wire::AddressType::kName ||
         a.type == wire::AddressType::kIpv6;
}

const Codec kCodecs[] = {
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::Greeting g;
      Parse p = wire::decode_greeting(in, &g);
      if (p.is_done())
        *again =
            encoded([&](wire::Out o) { return wire::encode_greeting(g.version, g.methods, o); });
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::MethodChoice c;
      Parse p = wire::decode_method_choice(in, &c);
      if (p.is_done()) *again = bytes(wire::encode_method_choice(c.version, c.method));
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::PasswordRequest r;
      Parse p = wire::decode_password_request(in, &r);
      // The encoder writes version 1 only.
      if (p.is_done() && r.version == wire::kPasswordVersion) {
        *again = encoded(
            [&](wire::Out o) { return wire::encode_password_request(r.user, r.password, o); });
      }
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::PasswordReply r;
      Parse p = wire::decode_password_reply(in, &r);
      if (p.is_done()) *again = bytes(wire::encode_password_reply(r.version, r.status));
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::Socks5Message m;
      Parse p = wire::decode_socks5(in, &m);
      if (p.is_done() && known(m.address)) {
        *again = encoded([&](wire::Out o) { return wire::encode_socks5(m.code, m.address, o); });
      }
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::Socks4Request r;
      Parse p = wire::decode_socks4_request(in, &r);
      if (p.is_done()) {
        FUZZ_CHECK(r.version == 4);
        *again = encoded([&](wire::Out o) {
          return wire::encode_socks4_request(r.command, r.port, r.ipv4, r.user_id, o);
        });
      }
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      std::string_view text;
      Parse p = wire::decode_nul_text(in, &text);
      if (p.is_done()) {
        FUZZ_CHECK(p.size == text.size() + 1 && in[text.size()] == 0);
        FUZZ_CHECK(text.find('\0') == std::string_view::npos);
      }
      (void)again;
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::Socks4Reply r;
      Parse p = wire::decode_socks4_reply(in, &r);
      if (p.is_done()) *again = bytes(wire::encode_socks4_reply(r.code, r.port, r.ipv4));
      return p;
    },
    [](Bytes in, std::vector<uint8_t>* again) {
      wire::UdpHeader h;
      Parse p = wire::decode_udp_header(in, &h);
      if (p.is_done() && h.fragment == 0 && known(h.address)) {
        *again = encoded([&](wire::Out o) { return wire::encode_udp_header(h.address, o); });
      }
      return p;
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kCount = sizeof kCodecs / sizeof kCodecs[0];
  fuzz::check_framing(kCodecs[data[0] % kCount], Bytes(data + 1, size - 1));
  return 0;
}
