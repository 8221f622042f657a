// The dest line of a mapper: one destination group, built from clauses.
#include "daemon/config/entry_keys.h"

namespace tarvex {
namespace {

// Turns the tokens of one dest line into a DestGroup for a mapper. mapper_dest_line cuts the line
// at its keywords and passes the tokens between two keywords to the matching clause function,
// which fills the shared Draft and returns 0, or 1 to refuse the line. A refusal at any clause
// drops the draft and leaves the mapper as it was.
enum class Clause : uint8_t { kNone, kIps, kOnips, kOnlogin, kRoundfrom };

struct ClauseName {
  std::string_view name;
  Clause clause;
  bool tcp_only;
};

constexpr ClauseName kClauses[] = {
    {"ips", Clause::kIps, false},
    {"onips", Clause::kOnips, false},
    {"onlogin", Clause::kOnlogin, true},
    {"roundfrom", Clause::kRoundfrom, true},
};

Clause keyword(std::string_view token, bool is_tcp) {
  for (const ClauseName& c : kClauses) {
    if ((is_tcp || !c.tcp_only) && iequals(token, c.name)) return c.clause;
  }
  return Clause::kNone;
}

// A word where a clause must begin: the keywords of this kind of mapper.
Reason no_clause(std::string_view word, bool is_tcp) {
  std::vector<std::string_view> names;
  for (const ClauseName& c : kClauses) {
    if (is_tcp || !c.tcp_only) names.push_back(c.name);
  }
  std::string why = quoted(word) + " is no dest clause: expected ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) why += i + 1 == names.size() ? " or " : ", ";
    why += names[i];
  }
  return why;
}

// A group under construction; it joins the mapper only when the line is good.
struct Draft {
  // DestGroup can be neither copied nor moved, so it is built inside a one-element list whose node
  // is later spliced into the mapper.
  std::list<DestGroup> group_holder;
  std::list<Credential> logins;  // copies that onlogin made
  bool has_onips = false;
  DestGroup& group() { return group_holder.front(); }
};

Reason ips_clause(Draft& d, Tokens values, bool is_tcp) {
  for (const std::string& v : values) {
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos) {
      log_message(kLogConfig, nullptr, "Mapper dest '%s' not valid", v.c_str());
      return Reason::logged();
    }
    const std::string port_text = v.substr(colon + 1);
    const int32_t port = parse_number(port_text);
    if (port < 1 || port > 65534) {
      log_message(kLogConfig, nullptr, "Mapper port '%s' not valid", port_text.c_str());
      return Reason::logged();
    }
    if (!is_tcp && !d.group().dests.empty()) {
      log_message(kLogConfig, nullptr, "Multiple destinations only valid for tcp portmaps\n");
      return Reason::logged();
    }
    d.group().dests.push_back(DestHost{v.substr(0, colon), static_cast<uint16_t>(port)});
  }
  if (d.group().dests.empty()) {
    log_message(kLogConfig, nullptr, "Error in ip definition - no ips found\n");
    return Reason::logged();
  }
  return {};
}

Reason onips_clause(Draft& d, Tokens values, bool ipv6) {
  if (values.empty()) {
    log_message(kLogConfig, nullptr, "Error in onips definition - no ips found\n");
    return Reason::logged();
  }
  std::string why;
  if (!parse_address_list(values, &d.group().on_ranges, &d.group().on_names, &why, ipv6)) {
    log_message(kLogConfig, nullptr, "Error in parsing onips\n");
    return why;
  }
  d.has_onips = true;
  return {};
}

Reason onlogin_clause(Reading& r, Draft& d, Tokens values) {
  if (values.empty()) return "onlogin takes one or more login references";
  std::list<Credential> copies;
  if (Reason verdict = find_logins(r.parsed.logins, values, &copies); !verdict.accepted())
    return verdict;
  for (const Credential& c : copies) d.group().on_logins.push_back(&c);
  d.logins.splice(d.logins.end(), copies);
  return {};
}

Reason roundfrom_clause(Draft& d, Tokens values) {
  if (values.size() == 1 && iequals(values[0], "last")) {
    d.group().round_mode = kRoundLast;
  } else if (values.size() == 1 && iequals(values[0], "next")) {
    d.group().round_mode = kRoundNext;
  } else {
    return "roundfrom takes one value, last or next";
  }
  return {};
}

Reason apply_clause(Reading& r, Draft& d, Clause clause, Tokens values, bool is_tcp) {
  switch (clause) {
    case Clause::kIps:
      return ips_clause(d, values, is_tcp);
    case Clause::kOnips:
      return onips_clause(d, values, r.parsed.global.ipv6);
    case Clause::kOnlogin:
      return onlogin_clause(r, d, values);
    case Clause::kRoundfrom:
      return roundfrom_clause(d, values);
    case Clause::kNone:
      break;
  }
  return Reason::logged();
}

}  // namespace

std::vector<std::string_view> dest_clauses() {
  std::vector<std::string_view> names;
  for (const ClauseName& c : kClauses) names.push_back(c.name);
  return names;
}

Reason mapper_dest_line(Reading& r, MapperEntry& mapper, Tokens rest) {
  const bool is_tcp = mapper.is_tcp;
  Draft d;
  d.group_holder.emplace_back();
  size_t i = 0;
  // A single token left at the end of the line is ignored.
  while (rest.size() - i > 1) {
    const Clause clause = keyword(rest[i], is_tcp);
    if (clause == Clause::kNone) return no_clause(rest[i], is_tcp);
    size_t end = i + 1;
    while (end < rest.size() && keyword(rest[end], is_tcp) == Clause::kNone) ++end;
    const Tokens values = rest.subspan(i + 1, end - i - 1);
    if (Reason verdict = apply_clause(r, d, clause, values, is_tcp); !verdict.accepted())
      return verdict;
    i = end;
  }
  if (!d.has_onips) {
    AddressRange every;
    (void)parse_address_item("*", &every, nullptr, r.parsed.global.ipv6);
    d.group().on_ranges.push_back(every);
  }
  mapper.logins.splice(mapper.logins.end(), d.logins);
  mapper.dest_groups.splice(mapper.dest_groups.end(), d.group_holder);
  return {};
}

}  // namespace tarvex
