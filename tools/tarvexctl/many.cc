// Many daemons, one after the other.
#include "tools/tarvexctl/many.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace tarvexctl {

namespace {

struct Attempt {
  int code = kExitOk;
  // The connection was lost once the command had gone out: whether the
  // daemon carried it out is not known.
  bool unknown = false;
};

bool changes_configuration(const std::string& command) {
  return command == "REREAD" || command == "SENDCONFIG";
}

Attempt run_one(const Target& t, const Module& module, const Command& cmd) {
  std::unique_ptr<Connection> c;
  try {
    const SecretString password = read_password(t.settings);
    c = std::make_unique<Connection>(t.settings, module, *t.key, password);
    Attempt a{run_command(*c, cmd), false};
    std::fflush(stdout);
    c->quit();
    return a;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvexctl: %s: %s\n", cmd.instance.c_str(), f.what());
    return {f.exit_code, c && changes_configuration(c->last_command())};
  }
}

std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// After a rolling command stopped at targets[at]: where the new
// configuration is in force, and where not.
void say_where(const Command& cmd, const std::vector<Target>& targets, size_t at, bool unknown) {
  std::vector<std::string> done, rest;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i < at) done.push_back(targets[i].settings.server);
    if (i > at) rest.push_back(targets[i].settings.server);
  }
  const std::string& failed = targets[at].settings.server;
  std::fprintf(stderr,
               "tarvexctl: %s stopped at its first failure, on %s; the new configuration is in "
               "force on: %s; %s: %s; not tried: %s\n",
               cmd.name.c_str(), failed.c_str(), joined(done).c_str(),
               unknown ? "unknown (the command went out, its answer did not come) on" : "not on",
               failed.c_str(), joined(rest).c_str());
}

}  // namespace

int run_on_many(const std::vector<Target>& targets, const Module& module, Command cmd) {
  const bool rolling = cmd.name == "reread" || cmd.name == "sendconfig";
  if (cmd.name == "sendconfig")
    cmd.upload = std::make_shared<const tarvex::SecretBytes>(read_upload(cmd.argument));
  int worst = kExitOk;
  for (size_t i = 0; i < targets.size(); ++i) {
    cmd.instance = targets[i].settings.server;
    const Attempt a = run_one(targets[i], module, cmd);
    worst = std::max(worst, a.code);
    if (rolling && a.code != kExitOk) {
      say_where(cmd, targets, i, a.unknown);
      break;
    }
  }
  return worst;
}

}  // namespace tarvexctl
