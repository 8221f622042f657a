// Linked into every fuzz target: keeps the code under test from reaching
// outside the process. Definitions here take the place of the C library's.
#include "fuzz/sandbox.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// No module is ever loaded: a name the fuzzer makes up may be a real library.
void* dlopen(const char*, int) noexcept { return nullptr; }

// A priority line of a configuration would change the fuzzer's own.
int setpriority(__priority_which_t, id_t, int) noexcept { return 0; }

std::atomic<bool> g_files_confined{false};

// While an input runs, files open only inside the current folder, where a
// target keeps its own: a made-up path such as /dev/zero or /dev/stdin would
// never end. (A path with a slash fails as a missing file; the main log is
// lost that way.) libFuzzer's own files open as usual.
FILE* fopen(const char* path, const char* mode) {
  using Fopen = FILE* (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen"));
  if (g_files_confined && std::strchr(path, '/') != nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  return real(path, mode);
}
