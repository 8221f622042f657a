// The key table of a section whose lines are "key values...": each row owns
// the key's name, how many values it takes and its setter, which applies
// the values to the entry and returns the line's reason (accepted, or why
// not). The row is the one place a key is known; tarvex-check's reasons and
// the documentation test read the same tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/reading.h"
#include "daemon/config/reason.h"
#include "daemon/config/values.h"

namespace tarvex {

// How many values follow the key.
enum class Arity : uint8_t {
  kOne,            // exactly one
  kModuleOrdinal,  // an extension module and an ordinal
  kAny,            // any number, none included
};

template <class Entry>
struct Key {
  std::string_view name;
  Arity arity;
  // Called with the values after the key, as many as arity says.
  Reason (*set)(Reading& r, Entry& entry, Tokens values);
  // Asked before the values are counted: whether this entry takes the key
  // at all (a UdpMap refuses the login keys). None: every entry does.
  Reason (*allowed)(const Entry& entry) = nullptr;
};

// Accepted when count values fit arity, else why not.
Reason check_arity(std::string_view key, Arity arity, size_t count);
// A key that no row of the section has, with the keys that it has.
Reason unknown_key(std::string_view key, std::string_view section,
                   const std::vector<std::string_view>& keys);

template <class Entry>
std::vector<std::string_view> key_names(std::span<const Key<Entry>> table) {
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (const Key<Entry>& key : table) names.push_back(key.name);
  return names;
}

// Finds tokens[0] in table (without regard to case) and applies its row to
// entry; section names the section in the reason for an unknown key.
template <class Entry>
Reason apply_key(std::span<const Key<Entry>> table, std::string_view section, Reading& r,
                 Entry& entry, Tokens tokens) {
  for (const Key<Entry>& key : table) {
    if (!iequals(tokens[0], key.name)) continue;
    if (key.allowed) {
      if (Reason refused = key.allowed(entry); !refused.accepted()) return refused;
    }
    const Tokens values = tokens.subspan(1);
    if (Reason wrong = check_arity(tokens[0], key.arity, values.size()); !wrong.accepted())
      return wrong;
    return key.set(r, entry, values);
  }
  return unknown_key(tokens[0], section, key_names(table));
}

}  // namespace tarvex
