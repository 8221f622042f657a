// The Logins section and the lookups of rules and logins by reference.
#include "common/base64.h"
#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"

namespace tarvex {

Reason logins_line(Reading& r, Tokens tokens) {
  if (tokens.size() != 2 && tokens.size() != 3)
    return "a login is: name user [digest]; " + words_given(tokens.size());
  LoginEntry login;
  login.name = entry_name(tokens[0]);
  login.user = tokens[1];
  if (tokens.size() == 3) {
    Digest33 digest{};
    if (base64_decode(tokens[2].c_str(), digest.data(), digest.size()) < 0) {
      log_message(kLogConfig, nullptr, "Failed to decode base 64 string %s\n", tokens[2].c_str());
      return Reason::logged();
    }
    login.digest = digest;
  }
  r.parsed.logins.push_front(std::move(login));
  return {};
}

Reason find_rules(const std::list<RuleEntry>& rules, Tokens names, std::list<RuleEntry>* out) {
  for (const std::string& name : names) {
    const RuleEntry* found = nullptr;
    for (const RuleEntry& rule : rules) {
      // The stored name keeps 10 characters; the reference is cut the same way.
      if (names_agree(rule.name, name)) {
        found = &rule;
        break;
      }
    }
    if (!found) {
      log_message(kLogConfig, nullptr, "Rule '%s' not found", name.c_str());
      return Reason::logged();
    }
    out->push_back(*found);
  }
  return {};
}

namespace {

// Copies every login that picks chooses; false when it chooses none.
template <typename Picks>
bool copy_logins(const std::list<LoginEntry>& logins, Picks picks, std::list<Credential>* out) {
  bool any = false;
  for (const LoginEntry& login : logins) {
    if (!picks(login)) continue;
    out->push_front(Credential{login.user, login.digest});
    any = true;
  }
  return any;
}

}  // namespace

Reason find_logins(const std::list<LoginEntry>& logins, Tokens refs, std::list<Credential>* out) {
  for (const std::string& ref : refs) {
    if (ref == "*") {
      const auto every = [](const LoginEntry&) { return true; };
      copy_logins(logins, every, out);
      return {};
    }
    // A login's name first; only when none has it, its user name.
    const auto by_name = [&](const LoginEntry& login) { return names_agree(login.name, ref); };
    const auto by_user = [&](const LoginEntry& login) { return iequals(login.user, ref); };
    if (!copy_logins(logins, by_name, out) && !copy_logins(logins, by_user, out)) {
      log_message(kLogConfig, nullptr, "Login '%s' not found", ref.c_str());
      return Reason::logged();
    }
  }
  return {};
}

}  // namespace tarvex
