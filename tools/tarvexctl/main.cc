// tarvexctl: the administrator's client for the daemon's control connection.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tarvexctl/commands.h"
#include "tools/tarvexctl/connection.h"
#include "tools/tarvexctl/ctl.h"
#include "tools/tarvexctl/many.h"
#include "tools/tarvexctl/servers.h"
#include "tools/tool_options.h"

namespace tarvexctl {
namespace {

constexpr const char* kUsage =
    "usage: tarvexctl [-c FILE] [-s host:port[,host:port...]] [-l serverlist] [-k keyfile]\n"
    "                 [-u login] [-p passwordfile] [-m module] [-t seconds] COMMAND [ARG]\n"
    "Commands:\n"
    "  list                  the running clients: id, kind, user, addresses\n"
    "  kill ID               cut the client with that id\n"
    "  reread                re-read the configuration file (a failure ends the daemon)\n"
    "  switch FILE           run with another configuration file (a path on the daemon's host)\n"
    "  showconfig [-o FILE]  download the configuration file (standard output by default)\n"
    "  sendconfig [--force] FILE\n"
    "                        upload FILE, load it and install it as the configuration file;\n"
    "                        held back without --force when it would change or lose the\n"
    "                        control section (compared with the running file first)\n"
    "  status                the daemon's release, uptime, configuration file and clients\n"
    "  shutdown              end the daemon\n"
    "  shell                 an interactive session: one command per line, quit to end\n"
    "Settings not given as options come from the client settings file: -c FILE, else\n"
    "$TARVEXCTL_CONF, $XDG_CONFIG_HOME/tarvex/tarvexctl.conf (~/.config/...) or\n"
    "/etc/tarvex/tarvexctl.conf, with lines 'server', 'keyfile', 'login', 'passwordfile',\n"
    "'module', 'timeout', 'serverlist'. The password is the first line of the password\n"
    "file, else $TARVEXCTL_PASSWORD, else asked on the terminal.\n"
    "Many daemons: -s with a comma between them, or a server list (-l FILE or 'serverlist'),\n"
    "lines 'host:port [keyfile [login [passwordfile]]]' ('-' for the general setting).\n"
    "list and status then run on each, every line naming its daemon; reread and sendconfig\n"
    "on one after the other, stopping at the first failure.\n"
    "Exit status: 0 success reply, 1 refusal or error reply (shell, many daemons: the\n"
    "worst), 2 wrong usage or no connection.\n";

// Refuses "" (no text), "30s" (end stops at the s) and numbers too large for long, which strtol
// caps far above the limit. The largest value, 86400, becomes 86400000 milliseconds in Connection
// and still fits an int.
int parse_timeout(const char* text) {
  char* end = nullptr;
  long t = std::strtol(text, &end, 10);
  if (!*text || *end || t < 1 || t > 86400)
    throw Failure(kExitUsage, std::string("bad time-out '") + text + "' (seconds, 1 to 86400)");
  return static_cast<int>(t);
}

// What the command line and the settings give for the daemons, checked
// before anything is loaded or asked for.
void check_daemons(const Daemons& daemons, const Command& cmd) {
  if (daemons.many && !runs_on_many(cmd))
    throw Failure(kExitUsage, cmd.name +
                                  " runs on one daemon: choose it with -s host:port (its line "
                                  "in the server list gives its settings)");
  for (const Settings& d : daemons.each) {
    if (d.login.empty())
      throw Failure(kExitUsage, (daemons.many ? d.server + ": " : std::string()) +
                                    "no login: give -u LOGIN or 'login' in the client settings");
  }
}

// Every daemon's key is read before the first one is asked for a password.
int run_many(const Daemons& daemons, const Module& module, const Command& cmd) {
  std::vector<std::pair<std::string, tarvex::SecretBytes>> keys;
  std::vector<Target> targets;
  keys.reserve(daemons.each.size());  // the targets point into it
  for (const Settings& d : daemons.each) {
    auto known =
        std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == d.keyfile; });
    if (known == keys.end()) {
      keys.emplace_back(d.keyfile, load_key(module, d.keyfile));
      known = keys.end() - 1;
    }
    targets.push_back({d, &known->second});
  }
  return run_on_many(targets, module, cmd);
}

int run(int argc, char** argv) {
  Settings s;
  std::string settings_path;
  bool timeout_given = false;
  int opt;
  opterr = 0;
  // The long forms every tool of the project answers, before the options.
  if (tarvex::tools::asks_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (tarvex::tools::answers_version(argc, argv, "tarvexctl")) return kExitOk;
  while ((opt = getopt(argc, argv, "+c:s:l:k:u:p:m:t:h")) != -1) {
    switch (opt) {
      case 'c':
        settings_path = optarg;
        break;
      case 's':
        s.server = optarg;
        break;
      case 'l':
        s.serverlist = optarg;
        break;
      case 'k':
        s.keyfile = optarg;
        break;
      case 'u':
        s.login = optarg;
        break;
      case 'p':
        s.passwordfile = optarg;
        break;
      case 'm':
        s.module = optarg;
        break;
      case 't':
        s.timeout_s = parse_timeout(optarg);
        timeout_given = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return kExitOk;
      default:
        throw Failure(kExitUsage, std::string("unknown option or missing value: -") +
                                      static_cast<char>(optopt) + " (try tarvexctl -h)");
    }
  }
  Command cmd = parse_command(std::vector<std::string>(argv + optind, argv + argc));
  const ServerChoice choice{!s.server.empty(), !s.serverlist.empty()};
  read_settings_file(settings_path, &s, timeout_given);
  // What can be wrong without the daemon is found before a password is asked.
  const Daemons daemons = choose_daemons(s, choice);
  check_daemons(daemons, cmd);
  Module module = load_module(s.module);
  if (daemons.many) return run_many(daemons, module, cmd);
  s = daemons.each.front();
  const tarvex::SecretBytes key = load_key(module, s.keyfile);
  // Every login reads the password anew; it is not kept between them.
  const Connector connect = [&] {
    const SecretString password = read_password(s);
    return std::make_unique<Connection>(s, module, key, password);
  };
  if (cmd.name == "shell") return run_shell(connect);
  std::unique_ptr<Connection> c = connect();
  int rc = run_command(*c, cmd);
  std::fflush(stdout);
  if (cmd.name != "shutdown") c->quit();
  return rc;
}

}  // namespace
}  // namespace tarvexctl

int main(int argc, char** argv) {
  try {
    return tarvexctl::run(argc, argv);
  } catch (const tarvexctl::Failure& f) {
    // Output already printed comes out before the error message when both streams go to the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "tarvexctl: %s\n", f.what());
    return f.exit_code;
  }
}
