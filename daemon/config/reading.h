// The state of one reading and the pieces that share it: the file and line
// reader, the dispatcher and one handler per section.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "daemon/config/reader.h"

namespace tarvex {

enum class Section : uint8_t { kGlobal, kAuth, kSocks, kRules, kLogins, kUser, kExt, kMapper };

// Tokens of one line; the first is the key or the entry name.
using Tokens = std::span<const std::string>;

// Lines are read in pieces of at most this many characters (line feed
// included); define substitution may grow a line up to the buffer size.
constexpr size_t kLinePieceLength = 254;
constexpr size_t kLineBufferSize = 1024;
// Includes nest at most this deep below the top file, so that an include
// cycle ends with a message instead of exhausting the process.
constexpr int kMaxIncludeDepth = 16;

struct Reading {
  explicit Reading(ParsedConfig& p) : parsed(p) {}
  ParsedConfig& parsed;
  Section section = Section::kGlobal;
  int include_depth = 0;  // 0 while the top file is read
};

// Reads path and what it includes into r. 0 when every line was accepted.
int read_config_file(Reading& r, const std::string& path);

// Reads one piece of a line into *piece; false at the end of the file when
// nothing was read.
bool read_line_piece(std::FILE* file, std::string* piece);

// Preprocesses one piece: include, comments, directives, tokens and define
// substitution. Returns the number of tokens, 0 when nothing is left to
// dispatch, -1 on an error.
int preprocess_line(Reading& r, std::string line, std::vector<std::string>* tokens);

// A section header or a line of the section in force. 0 = accepted.
int dispatch_config_line(Reading& r, Tokens tokens);

int global_line(Reading& r, Tokens tokens);
int auth_line(Reading& r, Tokens tokens);
int socks_line(Reading& r, Tokens tokens);
int rules_line(Reading& r, Tokens tokens);
int logins_line(Reading& r, Tokens tokens);
int user_line(Reading& r, Tokens tokens);
int ext_line(Reading& r, Tokens tokens);
int mapper_line(Reading& r, Tokens tokens);
int mapper_dest_line(Reading& r, MapperEntry& mapper, Tokens values);

// Copies of the rules named by names, appended to *out in the order named.
// Logs "Rule '%s' not found" and returns false for a name that names none.
bool find_rules(const std::list<RuleEntry>& rules, Tokens names, std::list<RuleEntry>* out);
// Copies of the logins the references select, each put at the head of *out.
// Logs "Login '%s' not found" and returns false for a reference that selects
// none.
bool find_logins(const std::list<LoginEntry>& logins, Tokens refs, std::list<Credential>* out);

// The server whose stored name equals name (case-insensitive), or nullptr.
const SocksServer* find_server_exact(const std::list<SocksServer>& servers, std::string_view name);

}  // namespace tarvex
