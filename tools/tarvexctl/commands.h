// The commands of tarvexctl and the interactive shell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tarvexctl/connection.h"

namespace tarvexctl {

struct Command {
  std::string name;      // list, kill, reread, switch, showconfig, sendconfig, status, shutdown,
                         // shell
  std::string argument;  // the id or file name
  std::string output;    // showconfig -o FILE; empty = standard output
  bool force = false;    // sendconfig --force: upload even when its check warns
  // The daemon's name that every line printed for it begins with, when the
  // command runs on many; empty for one.
  std::string instance;
  // sendconfig: the file's bytes, read once for every daemon (read by the
  // command when null).
  std::shared_ptr<const tarvex::SecretBytes> upload;
};

// Whether the command may run on many daemons (list, status, and the
// rolling reread and sendconfig).
bool runs_on_many(const Command& cmd);
// sendconfig's file, read whole: what is checked is what is sent.
tarvex::SecretBytes read_upload(const std::string& path);

// Reads a command from its words; throws Failure (usage) when they are wrong.
Command parse_command(const std::vector<std::string>& words);
// Splits a line of the shell into words: the command word, then the rest of
// the line as one argument (file names may hold blanks), "-o" split off for
// showconfig and "--force" for sendconfig.
std::vector<std::string> shell_words(const std::string& line);

// Runs one command on a logged-in connection; returns the exit code of its
// reply (0 success, 1 refusal). Throws Failure when the connection fails.
int run_command(Connection& c, const Command& cmd);

// Logs in anew (the password read again from its source).
using Connector = std::function<std::unique_ptr<Connection>()>;

// The interactive session: commands from standard input until quit or its
// end; a session that the daemon closed for its time-out is logged in again
// before the next command. Returns the worst exit code of its commands.
int run_shell(const Connector& connect);

}  // namespace tarvexctl
