// The state of one reading and the pieces that share it: the file and line
// reader, the dispatcher and one handler per section. A handler returns the
// line's Reason; the reader logs "Syntax error" for a rejected line and hands
// the reason to the observer.
//
// Made in line_reader.cc and read_file.cc (the file and line reader),
// dispatch.cc (the dispatcher), section_<name>.cc (one per section) and
// mapper_dest.cc (the dest line of a mapper).
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/reader.h"
#include "daemon/config/reason.h"

namespace tarvex {

// A line holds at most this many characters before its line end; a longer
// one is rejected, unless what lies beyond the limit is a comment. Define
// substitution may grow a line up to the buffer size.
constexpr size_t kLineLimit = 253;
constexpr size_t kLineBufferSize = 1024;
// A configuration file (top or included) holds at most this many bytes.
constexpr int64_t kMaxConfigFileSize = 4 * 1024 * 1024;
// Includes nest at most this deep below the top file, so that an include
// cycle ends with a message instead of exhausting the process.
constexpr int kMaxIncludeDepth = 16;

struct Reading {
  explicit Reading(ParsedConfig& p, ReadObserver* o = nullptr) : parsed(p), observer(o) {}
  ParsedConfig& parsed;
  ReadObserver* observer;  // none in the daemon
  Section section = Section::kGlobal;
  int include_depth = 0;  // 0 while the top file is read
};

// Reads path and what it includes into r; whether every line was accepted.
bool read_config_file(Reading& r, const std::string& path);

// One line of a file as the reader sees it.
struct RawLine {
  std::string text;       // the line end removed; at most kLineLimit + 1 characters kept
  bool too_long = false;  // more than kLineLimit characters
};

// Reads the next line; false at the end of the file when nothing was read.
// *consumed grows by the bytes taken from the file.
bool read_raw_line(std::FILE* file, RawLine* line, int64_t* consumed);

// For a line longer than the limit: whether what lies beyond it is a comment
// (a comment line, or a word beginning with ";" or "#" within the limit).
// If so, *kept is the part to preprocess.
bool long_line_is_comment(std::string_view text, std::string* kept);

// Preprocesses one piece: include, comments, directives, tokens and define
// substitution. Returns the number of tokens, 0 when nothing is left to
// dispatch, -1 on an error.
int preprocess_line(Reading& r, std::string line, std::vector<std::string>* tokens);

// A bind value of a key line ("[address:]port", port min_port to 65535);
// logs a port that is not all digits.
// *addr receives the address with port 0, *port the port (host order). With
// ipv6 an IPv6 address in brackets too.
Reason bind_value_key(const std::string& value, int min_port, platform::Endpoint* addr,
                      uint16_t* port, bool ipv6);
// A time-out in seconds of key into milliseconds.
Reason seconds_value(std::string_view key, std::string_view value, int32_t* ms);

// A section header or a line of the section in force.
Reason dispatch_config_line(Reading& r, Tokens tokens);

Reason global_line(Reading& r, Tokens tokens);
Reason auth_line(Reading& r, Tokens tokens);
Reason socks_line(Reading& r, Tokens tokens);
Reason rules_line(Reading& r, Tokens tokens);
Reason logins_line(Reading& r, Tokens tokens);
Reason user_line(Reading& r, Tokens tokens);
Reason ext_line(Reading& r, Tokens tokens);
Reason mapper_line(Reading& r, Tokens tokens);
Reason mapper_dest_line(Reading& r, MapperEntry& mapper, Tokens values);

// The keys of the sections that have keys, in the order of their tables,
// and the clauses of a mapper's dest line.
std::vector<std::string_view> global_keys();
std::vector<std::string_view> user_keys();
std::vector<std::string_view> mapper_keys();
std::vector<std::string_view> dest_clauses();

// Copies of the rules named by names, appended to *out in the order named.
// Logs "Rule '%s' not found" and rejects the line for a name that names none.
Reason find_rules(const std::list<RuleEntry>& rules, Tokens names, std::list<RuleEntry>* out);
// Copies of the logins the references select, each put at the head of *out.
// Logs "Login '%s' not found" and rejects the line for a reference that
// selects none.
Reason find_logins(const std::list<LoginEntry>& logins, Tokens refs, std::list<Credential>* out);

// The server whose stored name equals name (case-insensitive), or nullptr.
const SocksServer* find_server_exact(const std::list<SocksServer>& servers, std::string_view name);

// The name in a section header token "[Name]" or "[Name:label]" (its first
// character is taken for the "["); none without a ":" or "]".
std::optional<std::string_view> section_header_name(std::string_view token);

}  // namespace tarvex
