// The Auth section: methods whose exchange an extension module carries out.
#include <algorithm>

#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"

namespace tarvex {
namespace {

// Resolves one ordinal of an open module into a callable. The ExtFn is built from the entry
// address and the shared owner, so the two travel together. *out is written only on success, and
// which only labels the message: 1 for the auth function, 2 for the coder, 3 for the shutdown
// function.
template <class Fn>
bool lookup(const LoadedModule& module, int which, int32_t ordinal,
            const std::shared_ptr<LoadedModule>& owner, ExtFn<Fn>* out) {
  int rc = 0;
  void* entry = module.ordinal(ordinal, &rc);
  if (!entry) {
    log_message(kLogConfig, nullptr, "DosQueryProcAddr%d error %d\n", which, rc);
    return false;
  }
  *out = ExtFn<Fn>(reinterpret_cast<Fn>(entry), owner);
  return true;
}

}  // namespace

Reason auth_line(Reading& r, Tokens tokens) {
  if (tokens.size() < 3 || tokens.size() > 5)
    return "an Auth line is: method module ordinal [ordinal [ordinal]]; " +
           words_given(tokens.size());
  const int32_t method = parse_number(tokens[0]);
  if (method != 1 && (method < 128 || method > 254))
    return "an Auth method is 1 or 128 to 254, not " + quoted(tokens[0]);
  auto& methods = r.parsed.auth_methods;
  if (std::any_of(methods.begin(), methods.end(),
                  [&](const AuthMethod& m) { return m.method == method; })) {
    log_message(kLogConfig, nullptr, "Duplicate identifier\n");
    return Reason::logged();
  }
  int32_t ordinals[3] = {0, 0, 0};
  const size_t count = tokens.size() - 2;
  for (size_t i = 0; i < count; ++i) {
    ordinals[i] = parse_number(tokens[2 + i]);
    if (ordinals[i] < 1) return "an ordinal is a number 1 or more, not " + quoted(tokens[2 + i]);
  }
  const std::string& name = tokens[1];
  std::shared_ptr<LoadedModule> module = bind_module(name);
  if (!module) {
    log_message(kLogConfig, nullptr, "Can't open auth dll '%s'\n", name.c_str());
    return Reason::logged();
  }
  AuthMethod m;
  m.method = static_cast<uint8_t>(method);
  const bool found = lookup(*module, 1, ordinals[0], module, &m.auth_function) &&
                     (count < 2 || lookup(*module, 2, ordinals[1], module, &m.coder_function)) &&
                     (count < 3 || lookup(*module, 3, ordinals[2], module, &m.shutdown_function));
  if (!found) {
    log_message(kLogConfig, nullptr, "Can't load auth functions from %s dll\n", name.c_str());
    return Reason::logged();
  }
  methods.push_front(std::move(m));
  return {};
}

}  // namespace tarvex
