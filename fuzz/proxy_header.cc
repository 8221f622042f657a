// The PROXY protocol header decoder on any bytes, framed as fuzz/framing.h
// says and within its bounds (107 bytes for version 1, the fixed part and
// the capped body for version 2). A header that names a client, written as
// version 2 and read back, names the same client; a version 2 header that
// is just TCP addresses (or LOCAL without a body) is written back byte for
// byte.
#include "daemon/wire/proxy_header.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/framing.h"

namespace {

namespace wire = tarvex::wire;
using wire::Bytes;
using wire::Parse;
using wire::ProxyCommand;
using wire::ProxyHeader;

bool same_address(const wire::Address& a, const wire::Address& b) {
  if (a.type != b.type || a.port != b.port) return false;
  if (a.type == wire::AddressType::kIpv4) return a.ipv4 == b.ipv4;
  return a.ipv6 == b.ipv6;
}

// Whether the encoder writes exactly these bytes: no records, no family
// byte of another meaning, no IPv4-mapped address to come out as TCP4.
bool one_encoding(Bytes message, const ProxyHeader& h) {
  if (h.version != 2) return false;
  if (h.command == ProxyCommand::kLocal)
    return message.size() == wire::kProxyV2FixedPart && message[12] == 0x20 && message[13] == 0;
  const bool tcp4 = message[13] == 0x11 && message.size() == wire::kProxyV2FixedPart + 12;
  const bool tcp6 = message[13] == 0x21 && message.size() == wire::kProxyV2FixedPart + 36 &&
                    h.source.type == wire::AddressType::kIpv6 &&
                    h.destination.type == wire::AddressType::kIpv6;
  return tcp4 || tcp6;
}

Parse codec(Bytes in, std::vector<uint8_t>* again) {
  ProxyHeader h;
  const Parse p = wire::decode_proxy_header(in, &h);
  if (!p.is_done()) return p;
  FUZZ_CHECK(h.version == 1 || h.version == 2);
  FUZZ_CHECK(p.size <= (h.version == 1 ? wire::kProxyV1MaxLine
                                       : wire::kProxyV2FixedPart + wire::kProxyV2MaxBody));
  std::vector<uint8_t> out(64);
  out.resize(wire::encode_proxy_v2(h, out));
  FUZZ_CHECK(!out.empty());
  ProxyHeader back;
  FUZZ_CHECK(wire::decode_proxy_header(out, &back) == Parse::done(out.size()));
  FUZZ_CHECK(back.command == h.command);
  if (h.command == ProxyCommand::kProxy) {
    FUZZ_CHECK(h.family != wire::ProxyFamily::kUnspecified);
    FUZZ_CHECK(same_address(back.source, h.source));
    FUZZ_CHECK(same_address(back.destination, h.destination));
  }
  if (one_encoding(in.first(p.size), h)) *again = out;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::check_framing(codec, Bytes(data, size));
  return 0;
}
