// What the check tool adds to the reader's own messages: the reason the
// section gave for a rejected line, and warnings about lines that read but
// probably do not mean what was written. The daemon keeps to its own texts
// and uses none of this.
//
// Made in explain_warnings.cc (the reasons as findings, and the warnings)
// and explain_secrets.cc (the files that hold secrets).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/reader.h"

namespace tarvex {

struct Finding {
  std::string path;
  int line = 0;
  std::string text;
};

// Warnings about one accepted line, with what the line alone shows.
std::vector<std::string> line_warnings(Section section, Tokens tokens);

// Watches a reading, then looks at the whole configuration.
class ConfigExplainer : public ReadObserver {
 public:
  void on_line(const LineEvent& event) override;
  void on_file_end(const std::string& path, int lines_with_tokens, bool ok) override;
  // A warning about a User or mapper entry, given at the entry's header.
  void add_warning(const void* entry, std::string text);
  // The file at path is meant for SWITCH or SENDCONFIG: a file without a
  // control section is warned about too.
  void expect_control_section(std::string path) { switch_target_ = std::move(path); }
  // After a successful reading: warnings about the mappers and the
  // configuration as a whole.
  // rsa_error is "" when the rsa module was found, else why not.
  void finish(const ParsedConfig& parsed, const std::string& rsa_error);

  const std::vector<Finding>& reasons() const { return reasons_; }
  const std::vector<Finding>& warnings() const { return warnings_; }

  // For a reading with root's rights: the reason of a rejected line of an
  // included file is not shown (it would quote the line), so that a file
  // that includes /etc/shadow, say, cannot show through the check what only
  // root may read. The lines of top, which the checking user named, keep
  // theirs.
  void hide_included_reasons(const std::string& top) { reasons_only_of_ = top; }

 private:
  struct Place {
    std::string path;
    int line = 0;
  };
  void warn(const Place& at, std::string text);
  void note_entry(const LineEvent& event);
  void user_warnings(const ParsedConfig& parsed);
  void control_warnings(const ParsedConfig& parsed, const std::string& rsa_error);
  void park_warnings(const ParsedConfig& parsed);
  // Files that hold digests, passwords or the control key, and a warning
  // for each that every user may read.
  void note_secret(const LineEvent& event);
  void secret_warnings();
  std::string shown_reason(const std::string& path, std::string why) const;

  std::vector<Finding> reasons_;
  std::vector<Finding> warnings_;
  // Where each User and mapper entry starts, and where its auth was set.
  std::map<const void*, Place> headers_;
  std::map<const void*, Place> auth_lines_;
  Place controlbind_;
  Place rsakey_;
  Place parkidle_;
  std::optional<std::string> reasons_only_of_;
  // Each file with a secret: where the first one is, and what it is.
  std::map<std::string, std::pair<Place, std::string>> secrets_;
  Place control_key_;  // the first control setting other than controlbind
  std::string switch_target_;
};

}  // namespace tarvex
