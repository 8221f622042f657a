// The preprocessor of one line: #include, comments, #define and #undef, the
// space-only tokenizer and define substitution.
#include <algorithm>

#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"

namespace tarvex {
namespace {

// Text of [pos, first space or end); pos moves past it.
std::string_view next_word(std::string_view line, size_t* pos) {
  while (*pos < line.size() && line[*pos] == ' ') ++*pos;
  const size_t start = *pos;
  while (*pos < line.size() && line[*pos] != ' ') ++*pos;
  return line.substr(start, *pos - start);
}

std::list<DefineEntry>::iterator find_define(std::list<DefineEntry>& defines,
                                             std::string_view name) {
  return std::find_if(defines.begin(), defines.end(),
                      [&](const DefineEntry& d) { return d.name == name; });
}

int include_line(Reading& r, std::string_view line) {
  const size_t open = line.find('<');
  const size_t close = line.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return -1;
  }
  const std::string name(line.substr(open + 1, close - open - 1));
  ++r.include_depth;
  const bool read = read_config_file(r, name);
  --r.include_depth;
  return read ? 0 : -1;
}

// A line that starts with "#": a directive or a comment.
int directive_line(Reading& r, std::string_view line) {
  size_t pos = 0;
  const std::string_view directive = next_word(line, &pos);
  const bool is_define = iequals(directive, "#define");
  if (!is_define && !iequals(directive, "#undef")) return 0;
  const std::string_view name = next_word(line, &pos);
  // A directive without a name is most likely a slip; it is not silently ignored.
  if (name.empty()) return -1;
  auto it = find_define(r.parsed.defines, name);
  if (!is_define) {
    if (it != r.parsed.defines.end()) r.parsed.defines.erase(it);
    return 0;
  }
  // The value keeps the spaces that separate it from the name.
  const std::string_view value = line.substr(pos);
  if (it != r.parsed.defines.end()) {
    it->value = std::string(value);
  } else {
    r.parsed.defines.push_front(DefineEntry{std::string(name), std::string(value)});
  }
  return 0;
}

void strip_line_end(std::string* line) {
  if (line->empty()) return;
  if (line->back() == '\n') {
    line->pop_back();
    if (!line->empty() && line->back() == '\r') line->pop_back();
  } else if (line->back() == '\r') {
    line->pop_back();
  }
}

// Splits at spaces, replacing define names as they come. A non-empty value
// always begins with the space after the name, so every cycle of defines grows
// the line and ends in the overflow message.
int scan_tokens(Reading& r, std::string& line, std::vector<std::string>* tokens) {
  size_t pos = 0;
  for (;;) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    const std::string_view token(line.data() + start, pos - start);
    if (token[0] == ';' || token[0] == '#') break;
    const auto it = find_define(r.parsed.defines, token);
    if (it == r.parsed.defines.end() || it->value.empty()) {
      tokens->emplace_back(token);
      continue;
    }
    if (line.size() + it->value.size() > kLineBufferSize) {
      log_message(kLogConfig, nullptr,
                  "Bufffer overflow in define processing. Try to reduce defines\n");
      return -1;
    }
    line.replace(start, pos - start, it->value);
    pos = start;
  }
  return static_cast<int>(tokens->size());
}

}  // namespace

int preprocess_line(Reading& r, std::string line, std::vector<std::string>* tokens) {
  tokens->clear();
  // The rest of a line after a NUL byte is not seen, as with any C text.
  if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  if (line.size() >= 8 && iequals(std::string_view(line).substr(0, 8), "#include")) {
    return include_line(r, line);
  }
  if (!line.empty() && line[0] == ';') return 0;
  strip_line_end(&line);
  if (!line.empty() && line[0] == '#') return directive_line(r, line);
  return scan_tokens(r, line, tokens);
}

}  // namespace tarvex
