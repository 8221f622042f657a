// The control settings of a configuration file, as far as its own lines
// show them, and what an upload that changes them risks: a daemon that can
// no longer be reached over the control connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvexctl {

struct ControlSection {
  std::optional<std::string> controlbind;  // the last value, "address:port"
  std::vector<std::string> controlips;     // the items of every line, in order
  bool controllogin = false;
  bool controlpass = false;
  bool rsakey = false;
  bool includes = false;              // the file includes others, which are not seen here
  std::vector<std::string> included;  // its #include lines, as written
};

// Reads the Global and Control lines of a configuration text: keys without
// regard to case, ";" and "#" comments, #define names replaced. Lines the
// daemon would reject are taken as written.
ControlSection scan_control_section(std::string_view text);

// What uploading next over running risks, one warning each (none: empty).
// running is null when the running file could not be fetched. A control
// setting that the own lines of neither file hold, where both include the
// same files, stays in those files (one host's own lines, such as its
// controlbind, kept in a file of its own): that is no risk.
std::vector<std::string> upload_risks(const ControlSection* running, const ControlSection& next);

}  // namespace tarvexctl
