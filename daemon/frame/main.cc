// Until the platform layer and logging are in the tree, the program only
// answers its command line; the daemon itself does not start yet.
#include <cstdio>
#include <cstring>

#include "daemon/frame/process.h"

int main(int argc, char** argv) {
  std::printf("Tarvex %s by quorr\n", tarvex::kVersion);
  const char* self = argc > 0 ? argv[0] : "tarvex";
  bool help = argc > 1 && (!std::strcmp(argv[1], "-?") || !std::strcmp(argv[1], "-h") ||
                           !std::strcmp(argv[1], "-help"));
  bool sender = argc > 1 && (!std::strcmp(argv[1], "-k") || !std::strcmp(argv[1], "-r"));
  if (help || (sender && argc != 3)) {
    std::printf("You are trying to use <Tarvex by quorr>\n");
    std::printf("Command line options : %s <config file name>\n", self);
    std::printf("      To kill tarvex : %s -k pid\n", self);
    std::printf("    To reread config : %s -r pid\n", self);
    std::printf("Default config file is ./tarvex.cfg\n");
    return 1;
  }
  std::printf("The daemon is not available in this build yet\n");
  return 1;
}
