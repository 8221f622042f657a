// Section headers and the handler of the section in force.
#include "daemon/config/reading.h"
#include "daemon/config/reason.h"
#include "daemon/config/values.h"

namespace tarvex {
namespace {

// Takes a configuration line that is already split into words and sends it to the handler of the
// section in force, which Reading carries from line to line. A line that starts with [ changes
// that section instead, and for a User or mapper header also creates the entry that the following
// lines fill. Mapper lines are in addition kept as text in the newest mapper.
struct SectionName {
  const char* name;
  Section section;
};

// Searched in this order.
constexpr SectionName kSections[] = {
    {"Global", Section::kGlobal}, {"Control", Section::kGlobal}, {"Auth", Section::kAuth},
    {"Socks", Section::kSocks},   {"Rules", Section::kRules},    {"Logins", Section::kLogins},
    {"User", Section::kUser},     {"Ext", Section::kExt},        {"TcpMap", Section::kMapper},
    {"UdpMap", Section::kMapper},
};

Reason unknown_section(std::string_view name) {
  std::string why = "unknown section " + quoted(name) + " (sections: ";
  for (const SectionName& s : kSections) {
    if (&s != kSections) why += ", ";
    why += s.name;
  }
  why += ')';
  return why;
}

// A rejected header leaves r.section unchanged, so the lines after it still go to the section
// before.
Reason header_line(Reading& r, Tokens tokens) {
  if (tokens.size() != 1) return "a section header is one word: no space inside the brackets";
  const std::optional<std::string_view> header = section_header_name(tokens[0]);
  if (!header) return "the header " + quoted(tokens[0]) + " has no closing ]";
  const std::string_view name = *header;
  for (const SectionName& s : kSections) {
    if (!iequals(name, s.name)) continue;
    r.section = s.section;
    if (s.section == Section::kUser) r.parsed.users.emplace_back();
    if (s.section == Section::kMapper) {
      // Mappers go in at the front but users at the back, so the entry being filled is
      // mappers.front() or users.back().
      r.parsed.mappers.emplace_front();
      r.parsed.mappers.front().is_tcp = iequals(name, "TcpMap");
    }
    return {};
  }
  return unknown_section(name);
}

// A mapper's section as a re-read compares it: each line's tokens.
void add_to_section_text(Reading& r, Tokens tokens) {
  std::string& text = r.parsed.mappers.front().section_text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) text += ' ';
    text += tokens[i];
  }
  text += '\n';
}

}  // namespace

// Drops the first character unseen, so the caller must know that it is [. A colon ends the name
// before ] is looked for: "[TcpMap:web]" gives TcpMap.
std::optional<std::string_view> section_header_name(std::string_view token) {
  size_t end = token.find(':');
  if (end == std::string_view::npos) end = token.find(']');
  if (token.empty() || end == std::string_view::npos) return std::nullopt;
  return token.substr(1, end - 1);
}

// Needs at least one token.
Reason dispatch_config_line(Reading& r, Tokens tokens) {
  if (tokens[0][0] == '[') {
    Reason verdict = header_line(r, tokens);
    // The header must be accepted first: only then is front() the new mapper and not the one
    // before.
    if (verdict.accepted() && r.section == Section::kMapper) add_to_section_text(r, tokens);
    return verdict;
  }
  // Recorded before mapper_line judges the line, so the text holds rejected lines too.
  if (r.section == Section::kMapper) add_to_section_text(r, tokens);
  switch (r.section) {
    case Section::kGlobal:
      return global_line(r, tokens);
    case Section::kAuth:
      return auth_line(r, tokens);
    case Section::kSocks:
      return socks_line(r, tokens);
    case Section::kRules:
      return rules_line(r, tokens);
    case Section::kLogins:
      return logins_line(r, tokens);
    case Section::kUser:
      return user_line(r, tokens);
    case Section::kExt:
      return ext_line(r, tokens);
    case Section::kMapper:
      return mapper_line(r, tokens);
  }
  return Reason::logged();
}

}  // namespace tarvex
