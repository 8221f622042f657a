// The options every tool of the project answers when given alone: -h or
// --help, and --version.
#pragma once

#include <cstdio>
#include <cstring>

namespace tarvex::tools {

inline bool asks_help(int argc, char** argv) {
  return argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"));
}

// Prints "<tool> <version>" when that is what the command line asks for.
inline bool answers_version(int argc, char** argv, const char* tool) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
  std::printf("%s %s\n", tool, TARVEX_VERSION);
  return true;
}

}  // namespace tarvex::tools
