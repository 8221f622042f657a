/* A resolver the name lookup tests control, preloaded into the daemon.
 *
 * TARVEX_FAKE_HOSTS names address/name pairs ("127.0.0.2=peer.example;...")
 * whose reverse and forward lookups it answers itself; every other lookup
 * goes to the system's resolver. While the file named by TARVEX_FAKE_HANG
 * exists, its own lookups never answer: a resolver that has gone silent. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The name of addr in TARVEX_FAKE_HOSTS into name (size n); 0 when found. */
static int fake_name_of(const char* addr_text, char* name, size_t n) {
  const char* hosts = getenv("TARVEX_FAKE_HOSTS");
  size_t alen = strlen(addr_text);
  for (const char* p = hosts; p && *p;) {
    const char* end = strchr(p, ';');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    const char* eq = memchr(p, '=', len);
    if (eq && (size_t)(eq - p) == alen && memcmp(p, addr_text, alen) == 0) {
      size_t nlen = len - alen - 1;
      if (nlen + 1 > n) return -1;
      memcpy(name, eq + 1, nlen);
      name[nlen] = '\0';
      return 0;
    }
    p = end ? end + 1 : p + len;
  }
  return -1;
}

/* The address of name in TARVEX_FAKE_HOSTS; 0 when found. */
static int fake_addr_of(const char* name, struct in_addr* addr) {
  const char* hosts = getenv("TARVEX_FAKE_HOSTS");
  size_t nlen = strlen(name);
  for (const char* p = hosts; p && *p;) {
    const char* end = strchr(p, ';');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    const char* eq = memchr(p, '=', len);
    if (eq && len - (size_t)(eq - p) - 1 == nlen && memcmp(eq + 1, name, nlen) == 0) {
      char text[INET_ADDRSTRLEN] = {0};
      size_t alen = (size_t)(eq - p);
      if (alen >= sizeof text) return -1;
      memcpy(text, p, alen);
      return inet_pton(AF_INET, text, addr) == 1 ? 0 : -1;
    }
    p = end ? end + 1 : p + len;
  }
  return -1;
}

static void hang_while_silent(void) {
  const char* flag = getenv("TARVEX_FAKE_HANG");
  struct timespec pause = {0, 20 * 1000 * 1000};
  while (flag && access(flag, F_OK) == 0) nanosleep(&pause, NULL);
}

int gethostbyaddr_r(const void* addr, socklen_t len, int type, struct hostent* ret, char* buf,
                    size_t buflen, struct hostent** result, int* h_errnop) {
  char text[INET_ADDRSTRLEN];
  char name[256];
  if (type == AF_INET && len == 4 && inet_ntop(AF_INET, addr, text, sizeof text) &&
      fake_name_of(text, name, sizeof name) == 0) {
    hang_while_silent();
    size_t nlen = strlen(name) + 1;
    /* Laid out in buf: the name, no aliases, one address. */
    size_t need = nlen + 3 * sizeof(char*) + 4 + sizeof(char*);
    if (buflen < need) return ERANGE;
    char** aliases = (char**)buf;
    char** addrs = aliases + 1;
    char* addr_copy = buf + 3 * sizeof(char*);
    char* name_copy = addr_copy + 4;
    aliases[0] = NULL;
    memcpy(addr_copy, addr, 4);
    addrs[0] = addr_copy;
    addrs[1] = NULL;
    memcpy(name_copy, name, nlen);
    ret->h_name = name_copy;
    ret->h_aliases = aliases;
    ret->h_addrtype = AF_INET;
    ret->h_length = 4;
    ret->h_addr_list = addrs;
    *result = ret;
    *h_errnop = 0;
    return 0;
  }
  int (*real)(const void*, socklen_t, int, struct hostent*, char*, size_t, struct hostent**, int*) =
      dlsym(RTLD_NEXT, "gethostbyaddr_r");
  return real(addr, len, type, ret, buf, buflen, result, h_errnop);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  struct in_addr addr;
  if (node && fake_addr_of(node, &addr) == 0) {
    hang_while_silent();
    /* One block, as the system's freeaddrinfo expects. */
    struct answer {
      struct addrinfo ai;
      struct sockaddr_in sin;
    }* a = calloc(1, sizeof *a);
    if (!a) return EAI_MEMORY;
    a->sin.sin_family = AF_INET;
    a->sin.sin_addr = addr;
    a->ai.ai_family = AF_INET;
    a->ai.ai_socktype = hints ? hints->ai_socktype : SOCK_STREAM;
    a->ai.ai_addrlen = sizeof a->sin;
    a->ai.ai_addr = (struct sockaddr*)&a->sin;
    *res = &a->ai;
    return 0;
  }
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
      dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
