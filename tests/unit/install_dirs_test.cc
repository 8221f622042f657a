// The module folder an installed program derives from its own folder (the
// default install folders: sbin, bin, lib/tarvex).
#include "daemon/platform/install_dirs.h"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

TEST(InstalledModuleDir, FollowsTheProgramFolder) {
  const struct {
    const char* program_dir;
    const char* module_dir;
  } cases[] = {
      {"/usr/sbin", "/usr/lib/tarvex"},
      {"/usr/local/bin", "/usr/local/lib/tarvex"},
      {"/tmp/stage/opt/tarvex/sbin", "/tmp/stage/opt/tarvex/lib/tarvex"},  // staged or moved
      {"/sbin", "/lib/tarvex"},
      {"/work/tarvex/build", ""},  // a build tree
      {"/work/tarvex/build/tools", ""},
      {"/opt/mysbin", ""},  // only a whole folder name counts
      {"sbin", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installed_module_dir(c.program_dir), c.module_dir) << c.program_dir;
}

}  // namespace
}  // namespace tarvex::platform
