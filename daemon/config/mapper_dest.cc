// The dest line of a mapper: one destination group, built from clauses.
#include "daemon/config/entry_keys.h"

namespace tarvex {
namespace {

enum class Clause : uint8_t { kNone, kIps, kOnips, kOnlogin, kRoundfrom };

Clause keyword(std::string_view token, bool is_tcp) {
  if (iequals(token, "ips")) return Clause::kIps;
  if (iequals(token, "onips")) return Clause::kOnips;
  if (is_tcp && iequals(token, "onlogin")) return Clause::kOnlogin;
  if (is_tcp && iequals(token, "roundfrom")) return Clause::kRoundfrom;
  return Clause::kNone;
}

// A group under construction; it joins the mapper only when the line is good.
struct Draft {
  std::list<DestGroup> group_holder;
  std::list<Credential> logins;  // copies that onlogin made
  bool has_onips = false;
  DestGroup& group() { return group_holder.front(); }
};

int ips_clause(Draft& d, Tokens values, bool is_tcp) {
  for (const std::string& v : values) {
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos) {
      log_message(kLogConfig, nullptr, "Mapper dest '%s' not valid", v.c_str());
      return 1;
    }
    const std::string port_text = v.substr(colon + 1);
    const int32_t port = parse_number(port_text);
    if (port < 1 || port > 65534) {
      log_message(kLogConfig, nullptr, "Mapper port '%s' not valid", port_text.c_str());
      return 1;
    }
    if (!is_tcp && !d.group().dests.empty()) {
      log_message(kLogConfig, nullptr, "Multiple destinations only valid for tcp portmaps\n");
      return 1;
    }
    d.group().dests.push_back(DestHost{v.substr(0, colon), static_cast<uint16_t>(port)});
  }
  if (d.group().dests.empty()) {
    log_message(kLogConfig, nullptr, "Error in ip definition - no ips found\n");
    return 1;
  }
  return 0;
}

int onips_clause(Draft& d, Tokens values) {
  if (values.empty()) {
    log_message(kLogConfig, nullptr, "Error in onips definition - no ips found\n");
    return 1;
  }
  if (!parse_address_list(values, &d.group().on_ranges, &d.group().on_names)) {
    log_message(kLogConfig, nullptr, "Error in parsing onips\n");
    return 1;
  }
  d.has_onips = true;
  return 0;
}

int onlogin_clause(Reading& r, Draft& d, Tokens values) {
  if (values.empty()) return 1;
  std::list<Credential> copies;
  if (!find_logins(r.parsed.logins, values, &copies)) return 1;
  for (const Credential& c : copies) d.group().on_logins.push_back(&c);
  d.logins.splice(d.logins.end(), copies);
  return 0;
}

int roundfrom_clause(Draft& d, Tokens values) {
  if (values.size() != 1) return 1;
  if (iequals(values[0], "last")) {
    d.group().round_mode = kRoundLast;
  } else if (iequals(values[0], "next")) {
    d.group().round_mode = kRoundNext;
  } else {
    return 1;
  }
  return 0;
}

}  // namespace

int mapper_dest_line(Reading& r, MapperEntry& mapper, Tokens rest) {
  const bool is_tcp = mapper.is_tcp;
  Draft d;
  d.group_holder.emplace_back();
  size_t i = 0;
  // A single token left at the end of the line is ignored.
  while (rest.size() - i > 1) {
    const Clause clause = keyword(rest[i], is_tcp);
    if (clause == Clause::kNone) return 1;
    size_t end = i + 1;
    while (end < rest.size() && keyword(rest[end], is_tcp) == Clause::kNone) ++end;
    const Tokens values = rest.subspan(i + 1, end - i - 1);
    int rc = 1;
    switch (clause) {
      case Clause::kIps:
        rc = ips_clause(d, values, is_tcp);
        break;
      case Clause::kOnips:
        rc = onips_clause(d, values);
        break;
      case Clause::kOnlogin:
        rc = onlogin_clause(r, d, values);
        break;
      case Clause::kRoundfrom:
        rc = roundfrom_clause(d, values);
        break;
      case Clause::kNone:
        break;
    }
    if (rc != 0) return 1;
    i = end;
  }
  if (!d.has_onips) d.group().on_ranges.push_back(AddressRange{0, 0xFFFFFFFFu});
  mapper.logins.splice(mapper.logins.end(), d.logins);
  mapper.dest_groups.splice(mapper.dest_groups.end(), d.group_holder);
  return 0;
}

}  // namespace tarvex
