// tarvex-check: reads a configuration file with the daemon's own reader and
// reports what the daemon would report, without starting any service. A
// re-read that fails ends a running daemon, so a changed file should pass
// this check first. Run it from the daemon's working folder: included files
// are found relative to it.
#include <cstdio>
#include <string>

#include "daemon/config/reader.h"
#include "daemon/config/rsa_module.h"
#include "daemon/log/log.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0')) {
    std::fprintf(stderr,
                 "usage: %s [config-file]\n"
                 "Reads the file (default ./tarvex.cfg) as tarvex does and prints its\n"
                 "errors with file and line. Exit status 0 when the file reads cleanly.\n",
                 argv[0]);
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : "./tarvex.cfg";
  // Messages go to standard output at the level the daemon uses before its
  // Global settings are applied.
  tarvex::log_set_main_file("");
  tarvex::log_set_threshold(2);
  // With the rsa module bound, rsakey lines load their key as in the daemon.
  if (!tarvex::bind_rsa_module()) {
    std::fprintf(stderr, "Note: rsa module not found, rsakey lines are not checked\n");
  }
  const auto parsed = tarvex::read_configuration(path);
  if (!parsed) {
    std::printf("%s: the configuration has errors, tarvex would not accept it\n", path.c_str());
    return 1;
  }
  std::printf("%s: read without errors (%zu users, %zu mappers, %zu next servers)\n", path.c_str(),
              parsed->users.size(), parsed->mappers.size(), parsed->servers.size());
  return 0;
}
