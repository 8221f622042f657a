// Where an installed tarvex keeps its modules.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform {

// The module folder of an installation, derived from where the running program
// lies: <prefix>/sbin/tarvex or <prefix>/bin/tarvex-check give
// <prefix>/lib/tarvex (the folders the build was configured with). Empty when
// the program does not run from an installed program folder, as in a build
// tree. Because it follows the program, staged and relocated installs work.
std::string installed_module_dir();

// The same rule for a given program folder (for tests).
std::string installed_module_dir(std::string_view program_dir);

}  // namespace tarvex::platform
