#include "daemon/config/key_table.h"

namespace tarvex {

Reason check_arity(std::string_view key, Arity arity, size_t count) {
  switch (arity) {
    case Arity::kOne:
      if (count == 1) return {};
      return std::string(key) + " takes one value, " + std::to_string(count) + " given";
    case Arity::kModuleOrdinal:
      if (count == 2) return {};
      return std::string(key) + " takes a module and an ordinal";
    case Arity::kAny:
      break;
  }
  return {};
}

Reason unknown_key(std::string_view key, std::string_view section,
                   const std::vector<std::string_view>& keys) {
  std::string why = "unknown key " + quoted(key) + " in section ";
  why.append(section).append(" (keys: ");
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) why += ", ";
    why += keys[i];
  }
  why += ')';
  return why;
}

}  // namespace tarvex
