// Reading a configuration file with its includes into a new, separate
// configuration (the running one is never touched by a reading).
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/config/model.h"

namespace tarvex {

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

// Reads path and everything it includes. Returns the new configuration, or
// nullptr after logging why the reading failed. Only one reading runs at a
// time (the caller serialises loads).
std::unique_ptr<ParsedConfig> read_configuration(const std::string& path);

// Copies the Global settings of a reading to the running daemon: the pid file
// path (kept when the reading names none), the log threshold and file names,
// and the running values in *globals.
void apply_global_settings(const GlobalSettings& settings, RunningGlobals* globals,
                           std::string* pid_file_path);

// Moves the parsed Auth, Socks, User and mapper lists into a generation (after
// the two built-in methods 0 and 2, which the caller puts first).
void install_parsed_lists(ParsedConfig& parsed, Generation* gen);

}  // namespace tarvex
