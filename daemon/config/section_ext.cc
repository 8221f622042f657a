// The Ext section: arguments for extension modules, handed to their init
// functions after a successful reading.
#include "daemon/config/reading.h"

namespace tarvex {

Reason ext_line(Reading& r, Tokens tokens) {
  ExtEntry entry;
  entry.module = tokens[0];
  if (tokens.size() > 1) {
    std::string args = tokens[1];
    for (size_t i = 2; i < tokens.size(); ++i) args += " " + tokens[i];
    entry.args = std::move(args);
  }
  r.parsed.ext_entries.push_back(std::move(entry));
  return {};
}

}  // namespace tarvex
