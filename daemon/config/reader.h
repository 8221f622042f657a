// Reading a configuration file with its includes into a new, separate
// configuration (the running one is never touched by a reading).
//
// Made in read_file.cc (a reading), apply_global.cc (its Global settings put
// in force) and install_lists.cc (its lists moved into a generation).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/config/model.h"
#include "daemon/config/reason.h"

namespace tarvex {

enum class Section : uint8_t { kGlobal, kAuth, kSocks, kRules, kLogins, kUser, kExt, kMapper };

// Tokens of one line; the first is the key or the entry name.
using Tokens = std::span<const std::string>;

struct DefineEntry {
  std::string name;
  std::string value;
};

struct ParsedConfig {
  GlobalSettings global;
  std::list<AuthMethod> auth_methods;
  std::list<SocksServer> servers;
  std::list<RuleEntry> rules;
  std::list<LoginEntry> logins;
  std::list<UserEntry> users;
  std::list<MapperEntry> mappers;
  std::list<ExtEntry> ext_entries;
  std::list<DefineEntry> defines;
};

// One line of a file as a reading handled it, for an observer (the check
// tool explains and warns from these; the daemon has none).
struct LineEvent {
  const std::string& path;
  int line;
  Section section;  // in force when the line was read
  Tokens tokens;  // after preprocessing; empty for comments, directives and lines that failed there
  const Reason& verdict;       // accepted, or why not (empty when the log has said all)
  const ParsedConfig& parsed;  // as far as it is read, this line included
};

class ReadObserver {
 public:
  virtual ~ReadObserver() = default;
  virtual void on_line(const LineEvent& event) = 0;
  // A file read to its end (ok) or given up; lines_with_tokens counts the
  // lines that reached a section.
  virtual void on_file_end(const std::string& path, int lines_with_tokens, bool ok) = 0;
};

// Reads path and everything it includes. Returns the new configuration, or
// nullptr after logging why the reading failed. Only one reading runs at a
// time (the caller serialises loads).
std::unique_ptr<ParsedConfig> read_configuration(const std::string& path,
                                                 ReadObserver* observer = nullptr);

// Copies the Global settings of a reading to the running daemon: the pid file
// path (kept when the reading names none), the log threshold and file names,
// and the running values in *globals.
void apply_global_settings(const GlobalSettings& settings, RunningGlobals* globals,
                           std::string* pid_file_path);

// Moves the parsed Auth, Socks, User and mapper lists into a generation (after
// the two built-in methods 0 and 2, which the caller puts first).
void install_parsed_lists(ParsedConfig& parsed, Generation* gen);

}  // namespace tarvex
