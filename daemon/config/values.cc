#include "daemon/config/values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "daemon/config/reason.h"
#include "daemon/log/log.h"

namespace tarvex {

int32_t parse_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Accumulation stops once value exceeds 2147483648, so the 64-bit value cannot overflow
    // however many digits follow. For "99999999999" it stops at 9999999999 and the result is
    // clamped to 2147483647. The extra 1 in the bound lets -2147483648 be reached exactly.
    if (value <= int64_t{INT32_MAX} + 1) value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool parse_number_zero_exact(std::string_view text, int32_t* value) {
  *value = parse_number(text);
  // Text without digits also reads as 0, so comparing the spelling tells a real zero from "",
  // "abc" or "00". Trailing characters after a nonzero number still pass: "12abc" gives 12.
  return *value != 0 || text == "0";
}

namespace {

// The methods a next server line may offer at most.
constexpr size_t kMaxMethods = 10;

}  // namespace

bool parse_methods(std::string_view text, std::vector<uint8_t>* methods) {
  methods->clear();
  for (;;) {
    const size_t comma = text.find(',');
    int32_t m = 0;
    // Without a comma, substr takes the whole rest. An empty item, as in "0,,2" or after a final
    // comma, reads as 0 without being "0" and is refused.
    if (!parse_number_zero_exact(text.substr(0, comma), &m) || m < 0 || m > 254) return false;
    if (methods->size() == kMaxMethods) return false;
    methods->push_back(static_cast<uint8_t>(m));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool parse_timeout_seconds(std::string_view text, int32_t* ms) {
  const int32_t seconds = parse_number(text);
  if (seconds < 1 || seconds > kMaxTimeoutSeconds) return false;
  *ms = seconds * 1000;
  return true;
}

bool parse_address(std::string_view text, uint32_t* addr_net) {
  // inet_addr needs a zero-terminated string, which a string_view does not guarantee.
  const std::string copy(text);
  const in_addr_t a = inet_addr(copy.c_str());
  if (a == INADDR_NONE) return false;
  *addr_net = a;
  return true;
}

namespace {

// A mask written as a dotted value: any value, 255.255.255.255 included.
bool parse_mask(std::string_view text, uint32_t* mask_host) {
  const std::string copy(text);
  in_addr a{};
  // inet_aton reports failure separately from the value, so the all-ones mask is not mistaken for
  // an error.
  if (inet_aton(copy.c_str(), &a) == 0) return false;
  *mask_host = ntohl(a.s_addr);
  return true;
}

bool looks_ipv6(std::string_view t) {
  return (!t.empty() && t[0] == '[') || std::count(t.begin(), t.end(), ':') >= 2;
}

// Returns false, with *why (when asked for) set to what text() makes, or to
// the IPv6 reason when whole is written as IPv6: that says most.
// With ipv6 on, IPv6 forms are read, and the reason is text()'s alone.
template <class Text>
bool refuse(std::string* why, std::string_view whole, Text text, bool ipv6 = false) {
  if (why) *why = !ipv6 && looks_ipv6(whole) ? address_reason(whole) : std::string(text());
  return false;
}

}  // namespace

std::string address_reason(std::string_view text) {
  if (looks_ipv6(text))
    return quoted(text) +
           " is an IPv6 address; only IPv4 addresses are read (ipv6 on, on a line before, reads "
           "IPv6)";
  return quoted(text) + " is no IPv4 address";
}

namespace {

constexpr platform::Ipv6Bytes kAll6 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// An IPv6 address in a list or a rule. One with a scope is refused with a
// line that says why: a list or a rule judges an address, not a way to it.
bool list_ipv6(std::string_view text, platform::Ipv6Bytes* out, std::string* why) {
  if (text.find('%') != std::string_view::npos) {
    log_message(kLogConfig, nullptr,
                "Address %s has a scope: lists and rules take IPv6 addresses without one\n",
                std::string(text).c_str());
    if (why) why->clear();
    return false;
  }
  uint32_t scope = 0;
  if (platform::parse_ipv6(text, out, &scope)) return true;
  if (why) *why = quoted(text) + " is no IPv6 address";
  return false;
}

// The IPv4 block an IPv6 one holds (inside ::ffff:0:0/96 or ::/96), or the
// IPv6 block itself: an IPv4-mapped address is judged as the IPv4 one.
AddressRange ipv6_range(const platform::Ipv6Bytes& first, const platform::Ipv6Bytes& last) {
  uint32_t a = 0, b = 0;
  if (platform::ipv4_inside(first, &a) && platform::ipv4_inside(last, &b) &&
      std::equal(first.begin(), first.begin() + 12, last.begin()))
    return {a, b};
  AddressRange r;
  r.family = AF_INET6;
  r.from6 = first;
  r.to6 = last;
  return r;
}

bool parse_ipv6_item(std::string_view token, AddressRange* out, std::string* why) {
  platform::Ipv6Bytes a{}, b{};
  if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
    const std::string_view rest = token.substr(slash + 1);
    const int32_t prefix = all_digits(rest) && rest.size() <= 3 ? parse_number(rest) : 0;
    if (prefix < 1 || prefix > 128) {
      if (why) *why = "the prefix length of " + quoted(token) + " is not 1 to 128";
      return false;
    }
    if (!list_ipv6(token.substr(0, slash), &a, why)) return false;
    platform::Ipv6Bytes first{}, last{};
    platform::ipv6_block(a, prefix, &first, &last);
    *out = ipv6_range(first, last);
    return true;
  }
  if (const size_t dash = token.find('-'); dash != std::string_view::npos) {
    if (!list_ipv6(token.substr(0, dash), &a, why) || !list_ipv6(token.substr(dash + 1), &b, why))
      return false;
    *out = ipv6_range(a, b);
    return true;
  }
  if (!list_ipv6(token, &a, why)) return false;
  *out = ipv6_range(a, a);
  return true;
}

// An IPv4 item: address/prefix, address/mask, address-address or one.
bool parse_ipv4_item(std::string_view token, AddressRange* out, std::string* why) {
  uint32_t a = 0, b = 0;
  if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
    const std::string_view address = token.substr(0, slash);
    if (!parse_address(address, &a))
      return refuse(why, token, [&] { return address_reason(address); });
    const std::string_view rest = token.substr(slash + 1);
    uint32_t mask = 0;
    if (rest.find('.') != std::string_view::npos) {
      if (!parse_mask(rest, &mask))
        return refuse(why, token, [&] { return quoted(rest) + " is no dotted mask"; });
    } else {
      const int32_t prefix = parse_number(rest);
      if (prefix < 1 || prefix > 32)
        return refuse(why, token,
                      [&] { return "the prefix length of " + quoted(token) + " is not 1 to 32"; });
      mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    }
    // The block that holds the address, whatever host bits were written.
    const uint32_t host = ntohl(a);
    *out = {htonl(host & mask), htonl(host | ~mask)};
    return true;
  }
  // No address holds a ":", so a port never reads as part of one.
  if (token.find(':') != std::string_view::npos)
    return refuse(why, token,
                  [&] { return quoted(token) + ": an address list holds addresses, not ports"; });
  if (const size_t dash = token.find('-'); dash != std::string_view::npos) {
    const std::string_view first = token.substr(0, dash), last = token.substr(dash + 1);
    if (!parse_address(first, &a)) return refuse(why, token, [&] { return address_reason(first); });
    if (!parse_address(last, &b)) return refuse(why, token, [&] { return address_reason(last); });
    *out = {a, b};
    return true;
  }
  if (!parse_address(token, &a)) return refuse(why, token, [&] { return address_reason(token); });
  *out = {a, a};
  return true;
}

}  // namespace

bool parse_address_item(std::string_view token, AddressRange* out, std::string* why, bool ipv6) {
  if (token == "*") {
    *out = {0, 0xFFFFFFFFu};
    if (ipv6) {
      out->family = AF_UNSPEC;
      out->to6 = kAll6;
    }
    return true;
  }
  if (ipv6 && token.find(':') != std::string_view::npos) return parse_ipv6_item(token, out, why);
  return parse_ipv4_item(token, out, why);
}

bool parse_proxy_item(std::string_view token, AddressRange* out, std::string* why) {
  const size_t slash = token.find('/');
  const auto not_balancer = [&] {
    return quoted(token) + ": proxyips holds addresses and address/prefix only";
  };
  if (slash == std::string_view::npos) {
    uint32_t a = 0;
    if (!parse_address(token, &a)) {
      // A dotted quad gone wrong is told as such; anything else is no balancer.
      if (token.find_first_not_of("0123456789.") == std::string_view::npos)
        return refuse(why, token, [&] { return address_reason(token); });
      return refuse(why, token, not_balancer);
    }
    *out = {a, a};
    return true;
  }
  const std::string_view prefix = token.substr(slash + 1);
  if (!all_digits(prefix) || prefix.size() > 2) return refuse(why, token, not_balancer);
  return parse_address_item(token, out, why);
}

bool parse_proxy_list(std::span<const std::string> tokens, std::list<AddressRange>* ranges,
                      std::string* why) {
  std::list<AddressRange> added;
  for (const std::string& token : tokens) {
    AddressRange r;
    if (!parse_proxy_item(token, &r, why)) return false;
    added.push_back(r);
  }
  if (added.empty()) {
    if (why) *why = "proxyips names one balancer address or more";
    return false;
  }
  ranges->splice(ranges->end(), added);
  return true;
}

bool parse_address_list(std::span<const std::string> tokens, std::list<AddressRange>* ranges,
                        std::list<HostPattern>* names, std::string* why, bool ipv6) {
  std::list<AddressRange> new_ranges;
  std::list<HostPattern> new_names;
  for (const std::string& token : tokens) {
    AddressRange r;
    std::string item_why;
    if (parse_address_item(token, &r, why ? &item_why : nullptr, ipv6)) {
      new_ranges.push_front(r);
    } else if (token.find_first_of(":/") != std::string::npos) {
      if (why) *why = std::move(item_why);
      return false;
    } else {
      new_names.push_front(HostPattern{token});
    }
  }
  ranges->splice(ranges->begin(), new_ranges);
  names->splice(names->begin(), new_names);
  return true;
}

namespace {

bool parse_port(std::string_view text, int32_t* port) {
  *port = parse_number(text);
  return *port >= 1 && *port <= 65535;
}

}  // namespace

bool parse_port_range(std::string_view token, uint16_t* from, uint16_t* to, std::string* why) {
  if (token == "*") {
    *from = 0;
    *to = 65535;
    return true;
  }
  auto not_ports = [&] {
    if (why) *why = "ports are *, a port 1 to 65535, or from-to";
    return false;
  };
  int32_t a = 0, b = 0;
  if (const size_t dash = token.find('-'); dash != std::string_view::npos) {
    if (!parse_port(token.substr(0, dash), &a) || !parse_port(token.substr(dash + 1), &b)) {
      return not_ports();
    }
    if (b < a) {
      if (why) *why = "the port range " + quoted(token) + " runs backwards";
      return false;
    }
  } else {
    if (!parse_port(token, &a)) return not_ports();
    b = a;
  }
  *from = static_cast<uint16_t>(a);
  *to = static_cast<uint16_t>(b);
  return true;
}

std::string_view bind_port_text(std::string_view text) {
  const size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool bind_port_is_digits(std::string_view text) { return all_digits(bind_port_text(text)); }

bool parse_bracketed_ipv6(std::string_view text, platform::Endpoint* addr) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  platform::Ipv6Bytes bytes{};
  uint32_t scope = 0;
  if (!platform::parse_ipv6(text.substr(1, text.size() - 2), &bytes, &scope)) return false;
  *addr = platform::Endpoint::ipv6(bytes, 0, scope);
  return true;
}

bool parse_bind_value(std::string_view text, int min_port, platform::Endpoint* out,
                      std::string* why, bool ipv6) {
  platform::Endpoint addr = platform::Endpoint::ipv4(0, 0);
  // Read as a number, "127.0.0.1" would be port 127 on every address.
  if (!bind_port_is_digits(text))
    return refuse(
        why, text, [] { return "write [address:]port, the port in digits, as 127.0.0.1:1080"; },
        ipv6);
  const std::string_view port_text = bind_port_text(text);
  const std::string_view address = text.substr(0, text.rfind(':'));
  if (port_text.size() != text.size()) {
    uint32_t v4 = 0;
    if (parse_address(address, &v4)) {
      addr = platform::Endpoint::ipv4(v4, 0);
    } else if (!ipv6) {
      return refuse(why, text, [&] { return address_reason(address); });
    } else if (!parse_bracketed_ipv6(address, &addr)) {
      if (why) *why = quoted(address) + " is no IPv4 address and no IPv6 address in brackets";
      return false;
    }
  }
  int32_t p = 0;
  if (!parse_number_zero_exact(port_text, &p))
    return refuse(
        why, text, [&] { return "port " + quoted(port_text) + ": 0 is written \"0\""; }, ipv6);
  if (p < min_port || p > 65535) {
    return refuse(
        why, text,
        [&] {
          return "port " + std::string(port_text) + " is not " + std::to_string(min_port) +
                 " to 65535";
        },
        ipv6);
  }
  addr.set_port_net(htons(static_cast<uint16_t>(p)));
  *out = addr;
  return true;
}

bool range_covers(const AddressRange& r, const platform::Endpoint& addr) {
  if (r.family == AF_UNSPEC) return true;
  if (addr.is_ipv6() != (r.family == AF_INET6)) return false;
  if (!addr.is_ipv6()) {
    const uint32_t a = ntohl(addr.ipv4_net());
    return ntohl(r.from) <= a && a <= ntohl(r.to);
  }
  return platform::ipv6_within(addr.ipv6_bytes(), r.from6, r.to6);
}

AddressRange rule_dest(const RuleEntry& rule) {
  AddressRange r{rule.dest_from, rule.dest_to};
  r.family = rule.dest_family;
  r.from6 = rule.dest_from6;
  r.to6 = rule.dest_to6;
  return r;
}

void set_rule_dest(const AddressRange& dest, RuleEntry* rule) {
  rule->dest_from = dest.from;
  rule->dest_to = dest.to;
  rule->dest_family = dest.family;
  rule->dest_from6 = dest.from6;
  rule->dest_to6 = dest.to6;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string entry_name(std::string_view name) {
  return std::string(name.substr(0, kEntryNameLength));
}

bool names_agree(std::string_view a, std::string_view b) {
  // Lengths count after the cut: "Office-East" and "office-easy" agree, but "office" and
  // "office-east" do not.
  return iequals(a.substr(0, kEntryNameLength), b.substr(0, kEntryNameLength));
}

}  // namespace tarvex
