// A light reading of the control settings: the upload's file and the
// running one are judged on the administrator's host, where the files they
// include and the key files they name are not.
#include "tools/tarvexctl/control_section.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tarvexctl {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_without_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// The words of a line up to a comment word, split at blanks as the daemon
// splits them, with define names replaced (a bounded number of times, as a
// cycle of defines is an error there anyway).
std::vector<std::string> words_of(std::string_view line,
                                  const std::map<std::string, std::string>& defines) {
  std::vector<std::string> words;
  std::string rest(line);
  size_t pos = 0;
  for (int replaced = 0;;) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    size_t end = rest.find(' ', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string word = rest.substr(pos, end - pos);
    if (word[0] == ';' || word[0] == '#') break;
    auto d = defines.find(word);
    if (d != defines.end() && !d->second.empty() && ++replaced < 64) {
      rest.replace(pos, end - pos, d->second);
      continue;
    }
    words.push_back(word);
    pos = end;
  }
  return words;
}

// "#define NAME value" (the value keeps the blanks before it) and
// "#undef NAME"; any other "#" line is a comment.
void read_directive(const std::string& line, std::map<std::string, std::string>* defines) {
  const size_t directive_end = std::min(line.find(' '), line.size());
  const std::string directive = lower(line.substr(0, directive_end));
  const size_t name_at = line.find_first_not_of(' ', directive_end);
  if (name_at == std::string::npos) return;
  const size_t name_end = std::min(line.find(' ', name_at), line.size());
  const std::string name = line.substr(name_at, name_end - name_at);
  if (directive == "#define") {
    (*defines)[name] = line.substr(name_end);
  } else if (directive == "#undef") {
    defines->erase(name);
  }
}

// "address:port" for any form of a bind value (a port alone means every address).
std::string bind_form(const std::string& value) {
  return value.find(':') == std::string::npos ? "0.0.0.0:" + value : value;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : " ") + i;
  return out.empty() ? "(none)" : out;
}

std::vector<std::string> as_set(const std::vector<std::string>& items) {
  std::vector<std::string> s;
  s.reserve(items.size());
  for (const std::string& i : items) s.push_back(lower(i));
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

// The next line of *text, taken off it: up to a NUL byte (the daemon sees
// no further), without its CR.
std::string next_line(std::string_view* text) {
  const size_t nl = text->find('\n');
  std::string line(text->substr(0, nl));
  text->remove_prefix(nl == std::string_view::npos ? text->size() : nl + 1);
  if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A Global line's words: what they tell of the control settings.
void note_key(const std::vector<std::string>& w, ControlSection* c) {
  const std::string key = lower(w[0]);
  if (key == "controlbind" && w.size() > 1) c->controlbind = bind_form(w[1]);
  if (key == "controlips") c->controlips.insert(c->controlips.end(), w.begin() + 1, w.end());
  if (key == "controllogin" && w.size() > 1) c->controllogin = true;
  if (key == "controlpass" && w.size() > 1) c->controlpass = true;
  if (key == "rsakey" && w.size() > 1) c->rsakey = true;
}

}  // namespace

ControlSection scan_control_section(std::string_view text) {
  ControlSection c;
  std::map<std::string, std::string> defines;
  bool in_global = true;  // the lines before any header are Global lines
  while (!text.empty()) {
    const std::string line = next_line(&text);
    if (starts_without_case(line, "#include")) {
      c.includes = true;
      c.included.push_back(line);
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '#') {
      read_directive(line, &defines);
      continue;
    }
    const std::vector<std::string> w = words_of(line, defines);
    if (w.empty()) continue;
    if (w[0][0] == '[') {
      const std::string name = lower(w[0].substr(1, w[0].find_first_of(":]") - 1));
      in_global = name == "global" || name == "control";
      continue;
    }
    if (in_global) note_key(w, &c);
  }
  return c;
}

std::vector<std::string> upload_risks(const ControlSection* running, const ControlSection& next) {
  std::vector<std::string> risks;
  std::string missing;
  const bool same_includes = running && next.includes && running->included == next.included;
  // given: in next's own lines; before: in running's own lines.
  auto need = [&](bool given, bool before, const char* key) {
    if (given || (same_includes && !before)) return;
    missing += std::string(missing.empty() ? "" : ", ") + key;
  };
  const bool port =
      next.controlbind &&
      next.controlbind->substr(next.controlbind->rfind(':') + 1).find_first_not_of('0') !=
          std::string::npos;
  need(port, running && running->controlbind, "controlbind");
  need(!next.controlips.empty(), running && !running->controlips.empty(), "controlips");
  need(next.controllogin, running && running->controllogin, "controllogin");
  need(next.controlpass, running && running->controlpass, "controlpass");
  need(next.rsakey, running && running->rsakey, "rsakey");
  if (!missing.empty()) {
    risks.push_back("it has no complete control section (no " + missing +
                    "): with it the daemon has no control connection" +
                    (next.includes ? " (the files it includes are not seen here)" : ""));
    return risks;
  }
  if (!running) return risks;
  if (running->controlbind != next.controlbind)
    risks.push_back("it moves the control listener from " +
                    running->controlbind.value_or("(none)") + " to " + *next.controlbind);
  if (as_set(running->controlips) != as_set(next.controlips))
    risks.push_back("it changes controlips from '" + joined(running->controlips) + "' to '" +
                    joined(next.controlips) + "'");
  return risks;
}

}  // namespace tarvexctl
