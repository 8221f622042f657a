// A command for many daemons: list and status on each, reread and
// sendconfig on one after the other.
#pragma once

#include <vector>

#include "tools/tarvexctl/commands.h"

namespace tarvexctl {

// One daemon of many: its settings and its key (which outlives the run).
struct Target {
  Settings settings;
  const tarvex::SecretBytes* key = nullptr;
};

// Runs cmd on every target in turn, every line printed for one beginning
// with its name. list and status go on past a daemon that fails; reread and
// sendconfig stop at the first failure and say on which daemons the new
// configuration is in force. Returns the worst exit code.
int run_on_many(const std::vector<Target>& targets, const Module& module, Command cmd);

}  // namespace tarvexctl
