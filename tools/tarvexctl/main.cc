// tarvexctl: the administrator's client for the daemon's control connection.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tarvexctl/commands.h"
#include "tools/tarvexctl/connection.h"
#include "tools/tarvexctl/ctl.h"
#include "tools/tool_options.h"

namespace tarvexctl {
namespace {

constexpr const char* kUsage =
    "usage: tarvexctl [-c FILE] [-s host:port] [-k keyfile] [-u login] [-p passwordfile]\n"
    "                 [-m module] [-t seconds] COMMAND [ARG]\n"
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
    "  shutdown              end the daemon\n"
    "  shell                 an interactive session: one command per line, quit to end\n"
    "Settings not given as options come from the client settings file: -c FILE, else\n"
    "$TARVEXCTL_CONF, $XDG_CONFIG_HOME/tarvex/tarvexctl.conf (~/.config/...) or\n"
    "/etc/tarvex/tarvexctl.conf, with lines 'server', 'keyfile', 'login', 'passwordfile',\n"
    "'module', 'timeout'. The password is the first line of the password file, else\n"
    "$TARVEXCTL_PASSWORD, else asked on the terminal.\n"
    "Exit status: 0 success reply, 1 refusal or error reply (shell: the worst of its\n"
    "commands), 2 wrong usage or no connection.\n";

int parse_timeout(const char* text) {
  char* end = nullptr;
  long t = std::strtol(text, &end, 10);
  if (!*text || *end || t < 1 || t > 86400)
    throw Failure(kExitUsage, std::string("bad time-out '") + text + "' (seconds, 1 to 86400)");
  return static_cast<int>(t);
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
  while ((opt = getopt(argc, argv, "+c:s:k:u:p:m:t:h")) != -1) {
    switch (opt) {
      case 'c':
        settings_path = optarg;
        break;
      case 's':
        s.server = optarg;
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
  read_settings_file(settings_path, &s, timeout_given);
  // What can be wrong without the daemon is found before a password is asked.
  check_server(s.server);
  if (s.login.empty())
    throw Failure(kExitUsage, "no login: give -u LOGIN or 'login' in the client settings");
  Module module = load_module(s.module);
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
    std::fflush(stdout);
    std::fprintf(stderr, "tarvexctl: %s\n", f.what());
    return f.exit_code;
  }
}
