// Value forms shared by every configuration section: numbers, addresses,
// address lists, port ranges, bind values and entry names. A parser that
// takes a why sets it, when the text is not of its form, to the reason
// tarvex-check shows for the line.
#pragma once

#include <climits>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/model.h"

namespace tarvex {

// Read as the standard text-to-integer conversion does: leading white space
// and one sign, digits up to the first other character, 0 without digits.
// Values beyond 32 bits are clamped to the nearest 32-bit value.
int32_t parse_number(std::string_view text);
// A number that may be 0 only when written exactly "0".
bool parse_number_zero_exact(std::string_view text, int32_t* value);
// A next server's methods: 1 to 10 numbers 0 to 254 joined by commas.
bool parse_methods(std::string_view text, std::vector<uint8_t>* methods);

// A time-out in seconds, 1 or more, into milliseconds; counts whose
// milliseconds do not fit in 32 bits are refused.
constexpr int32_t kMaxTimeoutSeconds = INT32_MAX / 1000;
bool parse_timeout_seconds(std::string_view text, int32_t* ms);
// The longest keep-alive idle time the system takes, in seconds.
constexpr int32_t kKeepaliveMaxSeconds = 32767;

// A dotted IPv4 address as inet_addr reads it; its error value
// (255.255.255.255) is never an address. Network byte order.
bool parse_address(std::string_view text, uint32_t* addr_net);

// Why text is not read as an IPv4 address: IPv6 forms are said to be so.
std::string address_reason(std::string_view text);

// "*", address/prefix, address/dotted-mask, address-address or one address.
// With ipv6 also an IPv6 address (without a scope), address/prefix (1 to
// 128) and address-address; "*" then holds every address of both families.
// An IPv6 block inside ::ffff:0:0/96 or ::/96 is the IPv4 block it names.
bool parse_address_item(std::string_view token, AddressRange* out, std::string* why = nullptr,
                        bool ipv6 = false);

// A balancer's address for proxyips: one address, or address/prefix with
// the prefix 1 to 32 in digits. Nothing else: never "*", a range, a mask or
// a host pattern, since a reverse name must not vouch for a balancer.
bool parse_proxy_item(std::string_view token, AddressRange* out, std::string* why = nullptr);
// One or more such items, added to ranges in the order given; false (and
// nothing added) when a token is no such item or there is none.
bool parse_proxy_list(std::span<const std::string> tokens, std::list<AddressRange>* ranges,
                      std::string* why = nullptr);

// Every token an address item (put at the head of ranges) or a host pattern
// (put at the head of names); false when a token that is no item holds ":"
// or "/". Nothing is added when it fails.
bool parse_address_list(std::span<const std::string> tokens, std::list<AddressRange>* ranges,
                        std::list<HostPattern>* names, std::string* why = nullptr,
                        bool ipv6 = false);

// Whether an address lies in a range: an IPv4 one (the form an IPv4-mapped
// one takes) only in an IPv4 block, an IPv6 one only in an IPv6 block, and
// either in an AF_UNSPEC one.
bool range_covers(const AddressRange& r, const platform::Endpoint& addr);
// A rule's destination block as a range, and back.
AddressRange rule_dest(const RuleEntry& rule);
void set_rule_dest(const AddressRange& dest, RuleEntry* rule);

// An IPv6 address written in brackets, "[2001:db8::1]" (a scope "%eth0"
// allowed), into *addr with port 0.
bool parse_bracketed_ipv6(std::string_view text, platform::Endpoint* addr);

// "*" (0 to 65535), one port 1 to 65535, or "a-b" with a <= b.
bool parse_port_range(std::string_view token, uint16_t* from, uint16_t* to,
                      std::string* why = nullptr);

// "[address:]port" with the port from min_port to 65535, written in digits
// only (0 only as "0"). Without an address, 0.0.0.0 (any IPv4 address). With
// ipv6 the address may be an IPv6 one in brackets, "[::1]:1080".
bool parse_bind_value(std::string_view text, int min_port, platform::Endpoint* out,
                      std::string* why = nullptr, bool ipv6 = false);
// The most values a bind list may join.
constexpr size_t kMaxBinds = 8;
// The port part of a bind value (all of it when there is no ":").
std::string_view bind_port_text(std::string_view text);
// Whether that part is one or more digits and nothing else.
bool bind_port_is_digits(std::string_view text);
// Whether text is one or more decimal digits and nothing else.
bool all_digits(std::string_view text);

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// Entry names of Socks, Rules and Logins keep their first 10 characters.
constexpr size_t kEntryNameLength = 10;
std::string entry_name(std::string_view name);
// Whether two names agree in their first 10 characters (case-insensitive).
bool names_agree(std::string_view a, std::string_view b);

}  // namespace tarvex
