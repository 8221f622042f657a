// What the check tool says about secrets: files holding them that every user
// may read, and reasons that could show another file's content.
#include "daemon/config/explain.h"
#include "daemon/config/values.h"
#include "daemon/platform/files.h"

namespace tarvex {

void ConfigExplainer::note_secret(const LineEvent& e) {
  const std::string& key = e.tokens[0];
  const Place here{e.path, e.line};
  // (The rsakey file is refused by the reader when others may read it.)
  const char* what = nullptr;
  if (e.section == Section::kGlobal && iequals(key, "controlpass"))
    what = "the control password's digest";
  if (e.section == Section::kLogins && e.tokens.size() == 3) what = "password digests";
  if (e.section == Section::kSocks && e.tokens.size() == 6) what = "a next server's password";
  if (what) secrets_.try_emplace(e.path, here, what);
}

void ConfigExplainer::secret_warnings() {
  for (const auto& [path, found] : secrets_) {
    if (!platform::others_may_read(path)) continue;
    warn(found.first, "this file holds " + found.second +
                          " and every user may read it: take the read bit from others "
                          "(chmod o-r; the package's own is root:tarvex, mode 0640)");
  }
}

std::string ConfigExplainer::shown_reason(const std::string& path, std::string why) const {
  // Not even the key: the first word of a line of /etc/shadow is its secret.
  if (!reasons_only_of_ || path == *reasons_only_of_ || why.empty()) return why;
  return "the reason is not shown while included files are read as root, lest it show "
         "another file's content: check as the user the daemon runs as (--as USER)";
}

}  // namespace tarvex
