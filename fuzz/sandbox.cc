// Linked into every fuzz target: keeps the code under test from reaching
// outside the process. Definitions here take the place of the C library's.
#include "fuzz/sandbox.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Host names resolve without the network: dotted addresses and "localhost"
// only, so that a run never waits for a name server.
int getaddrinfo(const char* node, const char*, const addrinfo* hints, addrinfo** res) {
  in_addr a{};
  if (node == nullptr) return EAI_NONAME;
  if (std::strcmp(node, "localhost") == 0) {
    a.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, node, &a) != 1) {
    return EAI_NONAME;
  }
  if (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return EAI_FAMILY;
  auto* ai = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
  if (!ai) return EAI_MEMORY;
  auto* sa = reinterpret_cast<sockaddr_in*>(ai + 1);
  sa->sin_family = AF_INET;
  sa->sin_addr = a;
  ai->ai_family = AF_INET;
  ai->ai_socktype = hints ? hints->ai_socktype : SOCK_STREAM;
  ai->ai_addrlen = sizeof(sockaddr_in);
  ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
  *res = ai;
  return 0;
}

void freeaddrinfo(addrinfo* ai) noexcept {
  while (ai) {
    addrinfo* next = ai->ai_next;
    std::free(ai);
    ai = next;
  }
}

namespace {
std::string allowed_module;
}  // namespace

void allow_module(const std::string& path) { allowed_module = path; }

// No module is ever loaded but the one a target allows: a name the fuzzer
// makes up may be a real library.
void* dlopen(const char* path, int flags) noexcept {
  using Dlopen = void* (*)(const char*, int);
  if (!path || allowed_module.empty() || allowed_module != path) return nullptr;
  static const auto real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
  return real(path, flags);
}

// A priority line of a configuration would change the fuzzer's own.
int setpriority(__priority_which_t, id_t, int) noexcept { return 0; }

std::atomic<bool> g_files_confined{false};

const std::string& scratch_folder() {
  // Never destroyed: the clean-up at exit, registered while the name is
  // made, would run after its destructor and read freed memory.
  static const std::string& dir = *new std::string([] {
    namespace fs = std::filesystem;
    // fuzz/run names a folder that it removes; each process of a run with
    // -fork or -jobs works in its own folder there. A target run by hand
    // makes its own.
    if (const char* given = std::getenv("TARVEX_FUZZ_SCRATCH")) {
      const fs::path mine = fs::path(given) / std::to_string(getpid());
      fs::create_directories(mine);
      return mine.string();
    }
    const fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    std::string d = (base / "tarvex-fuzz-XXXXXX").string();
    if (!mkdtemp(d.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(scratch_folder()); });
    return d;
  }());
  return dir;
}

std::string scratch_path(const std::string& name) { return scratch_folder() + "/" + name; }

namespace {

// Where a file to be read while an input runs really opens: path itself in
// the scratch folder, a plain name there, nothing elsewhere (nullptr).
const char* confined_path(const char* path, std::string* mapped) {
  const std::string& dir = scratch_folder();
  if (std::strncmp(path, dir.c_str(), dir.size()) == 0 && path[dir.size()] == '/') return path;
  if (std::strchr(path, '/') != nullptr) return nullptr;
  *mapped = scratch_path(path);
  return mapped->c_str();
}

}  // namespace

// The same for open, which the daemon's readers of their own files use.
int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (!g_files_confined || (flags & O_ACCMODE) != O_RDONLY) return real(path, flags, mode);
  std::string mapped;
  const char* where = confined_path(path, &mapped);
  if (!where) {
    errno = ENOENT;
    return -1;
  }
  return real(where, flags, mode);
}

// While an input runs, files open for reading only in the scratch folder: a
// made-up path such as /dev/zero or /dev/stdin would never end, and a plain
// name is taken as one there (an include of "b" reads the target's own "b").
// Files opened for writing are libFuzzer's (the input that broke a target,
// which it writes while the input still runs) or a log: they open as asked.
FILE* fopen(const char* path, const char* mode) {
  using Fopen = FILE* (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen"));
  if (!g_files_confined || mode[0] != 'r') return real(path, mode);
  std::string mapped;
  const char* where = confined_path(path, &mapped);
  if (!where) {
    errno = ENOENT;
    return nullptr;
  }
  return real(where, mode);
}

// No listening socket while an input runs: a BIND would otherwise wait for a
// peer for minutes, and nothing from outside should reach a target.
int listen(int fd, int backlog) noexcept {
  using Listen = int (*)(int, int);
  static const auto real = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
  if (!g_files_confined) return real(fd, backlog);
  errno = EADDRINUSE;
  return -1;
}
