// The daemons a command runs on: one, or many from -s host:port,... and the
// server list file, which gives each its own key file, login and password
// file.
#pragma once

#include <string>
#include <vector>

#include "tools/tarvexctl/ctl.h"

namespace tarvexctl {

// Where the choice of daemons came from: the command line's -s and -l are
// looked at before the settings file's server and serverlist.
struct ServerChoice {
  bool server_option = false;  // -s given
  bool list_option = false;    // -l given
};

// The daemons chosen, each with its own settings.
struct Daemons {
  std::vector<Settings> each;  // in the order given
  // A command for many daemons names the instance in every line; so does
  // one from a server list, however many it holds.
  bool many = false;
};

// The daemons: those of -s (a comma between them), else every one of the
// server list -l, else the settings file's server, else every one of its
// serverlist. A daemon of the server list takes its line's key file, login
// and password file where the line gives them, and the general settings
// where it does not. Throws Failure (usage) for a list or a host:port that
// is wrong.
Daemons choose_daemons(const Settings& general, const ServerChoice& choice);

}  // namespace tarvexctl
