// tarvex-check: reads a configuration file with the daemon's own reader and
// reports what the daemon would report, without starting any service, then
// says why a rejected line was rejected and warns about lines that read but
// probably do not mean what was written. A re-read that fails ends a running
// daemon, so a changed file should pass this check first. Run it from the
// daemon's working folder: included files are found relative to it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/config/explain.h"
#include "daemon/config/reader.h"
#include "daemon/config/rsa_module.h"
#include "daemon/log/log.h"
#include "daemon/platform/system.h"
#include "tools/tool_options.h"

namespace {

void usage(std::FILE* to, const char* self) {
  std::fprintf(to,
               "usage: %s [config-file | --version]\n"
               "Reads the file (default ./tarvex.cfg) as tarvex does and prints its\n"
               "errors with file and line, and why the line was rejected. Warnings about\n"
               "lines that probably do not mean what was written go to standard error.\n"
               "Exit status 0 when the file reads cleanly, 1 when tarvex would refuse it.\n",
               self);
}

void print(std::FILE* to, const tarvex::Finding& f, const char* kind) {
  if (f.line > 0) {
    std::fprintf(to, "%s:%d: %s%s\n", f.path.c_str(), f.line, kind, f.text.c_str());
  } else {
    std::fprintf(to, "%s: %s%s\n", f.path.c_str(), kind, f.text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "tarvex-check";
  if (tarvex::tools::asks_help(argc, argv)) {
    usage(stdout, self);
    return 0;
  }
  if (tarvex::tools::answers_version(argc, argv, "tarvex-check")) return 0;
  if (argc > 2 || (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0')) {
    usage(stderr, self);
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : "./tarvex.cfg";
  // Messages go to standard output at the level the daemon uses before its
  // Global settings are applied.
  tarvex::log_set_main_file("");
  tarvex::log_set_threshold(2);
  // With the rsa module bound, rsakey lines load their key as in the daemon.
  // In the build tree this program sits in tools/, one folder below rsa.so.
  std::vector<std::string> build_tree;
  if (std::string dir = tarvex::platform::executable_dir(); !dir.empty())
    build_tree.push_back(dir + "/../rsa.so");
  const bool rsa = tarvex::bind_rsa_module(build_tree);
  tarvex::ConfigExplainer explainer;
  const auto parsed = tarvex::read_configuration(path, &explainer);
  std::fflush(stdout);
  for (const tarvex::Finding& f : explainer.reasons()) print(stdout, f, "");
  if (parsed) {
    explainer.finish(*parsed, rsa ? "" : tarvex::rsa_module_error());
    std::printf("%s: read without errors (%zu users, %zu mappers, %zu next servers)\n",
                path.c_str(), parsed->users.size(), parsed->mappers.size(), parsed->servers.size());
  } else {
    std::printf("%s: the configuration has errors, tarvex would not accept it\n", path.c_str());
  }
  std::fflush(stdout);
  for (const tarvex::Finding& f : explainer.warnings()) print(stderr, f, "warning: ");
  return parsed ? 0 : 1;
}
