// tarvex-keygen: writes a new random key file for the rsa module, readable
// and writable by its owner only. An existing file is never overwritten.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/tool_options.h"

namespace {

void usage(std::FILE* to, const char* self) {
  std::fprintf(to,
               "usage: %s <key file>\n"
               "       %s --version\n"
               "Writes a new random key for the rsa module (the rsakey setting), readable\n"
               "and writable by its owner only. An existing file is never overwritten.\n"
               "A file name that begins with \"-\" is written as ./-name.\n",
               self, self);
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "tarvex-keygen";
  if (tarvex::tools::asks_help(argc, argv)) {
    usage(stdout, self);
    return 0;
  }
  if (tarvex::tools::answers_version(argc, argv, "tarvex-keygen")) return 0;
  // An option-like name is far more likely a mistyped option than a key file.
  if (argc != 2 || argv[1][0] == '-') {
    usage(stderr, self);
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "cannot start the random generator\n");
    return 1;
  }
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key;
  randombytes_buf(key.data(), key.size());
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    std::fprintf(stderr, "cannot create %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // The umask may only take bits away; make the mode exact anyway.
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
            write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = close(fd) == 0 && ok;
  sodium_memzero(key.data(), key.size());
  if (!ok) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], std::strerror(errno));
    unlink(argv[1]);
    return 1;
  }
  std::printf("Wrote a new %zu-byte key to %s\n", key.size(), argv[1]);
  return 0;
}
