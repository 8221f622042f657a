// The install rules compile the folders in relative to the install prefix.
// Folders set outside the prefix come absolute: a program folder then matches
// only itself, and an absolute module folder is used as given.
#include "daemon/platform/install_dirs.h"

#include "daemon/platform/system.h"

#ifndef TARVEX_INSTALL_SBINDIR
#define TARVEX_INSTALL_SBINDIR "sbin"
#endif
#ifndef TARVEX_INSTALL_BINDIR
#define TARVEX_INSTALL_BINDIR "bin"
#endif
#ifndef TARVEX_INSTALL_MODULEDIR
#define TARVEX_INSTALL_MODULEDIR "lib/tarvex"
#endif

namespace tarvex::platform {

std::string installed_module_dir(std::string_view program_dir) {
  constexpr std::string_view kModuleDir = TARVEX_INSTALL_MODULEDIR;
  for (std::string_view sub : {TARVEX_INSTALL_SBINDIR, TARVEX_INSTALL_BINDIR}) {
    std::string_view prefix;
    if (sub.starts_with('/')) {
      if (program_dir != sub) continue;
    } else {
      if (program_dir.size() <= sub.size() || !program_dir.ends_with(sub)) continue;
      prefix = program_dir.substr(0, program_dir.size() - sub.size());
      if (!prefix.ends_with('/')) continue;
    }
    if (kModuleDir.starts_with('/')) return std::string(kModuleDir);
    return std::string(prefix).append(kModuleDir);
  }
  return {};
}

std::string installed_module_dir() { return installed_module_dir(executable_dir()); }

}  // namespace tarvex::platform
