/* A resolver the name lookup tests control, preloaded into the daemon.
 *
 * TARVEX_FAKE_HOSTS names address/name pairs ("127.0.0.2=peer.example;...",
 * IPv6 ones as "::1=v6.example") whose reverse and forward lookups it
 * answers itself: an address's first name, a name's first address of each
 * family; every other lookup goes to the system's resolver. While the file
 * named by TARVEX_FAKE_HANG exists, its own lookups never answer: a resolver
 * that has gone silent. */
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

/* The index-th address of name in TARVEX_FAKE_HOSTS of family (AF_UNSPEC:
 * either) into *out; 0 when found. */
static int fake_addr_of(const char* name, int family, int index, struct sockaddr_storage* out) {
  const char* hosts = getenv("TARVEX_FAKE_HOSTS");
  size_t nlen = strlen(name);
  for (const char* p = hosts; p && *p;) {
    const char* end = strchr(p, ';');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    const char* eq = memchr(p, '=', len);
    if (eq && len - (size_t)(eq - p) - 1 == nlen && memcmp(eq + 1, name, nlen) == 0) {
      char text[INET6_ADDRSTRLEN] = {0};
      size_t alen = (size_t)(eq - p);
      if (alen < sizeof text) {
        memcpy(text, p, alen);
        struct sockaddr_in* v4 = (struct sockaddr_in*)out;
        struct sockaddr_in6* v6 = (struct sockaddr_in6*)out;
        memset(out, 0, sizeof *out);
        int found = 0;
        if (family != AF_INET6 && inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
          v4->sin_family = AF_INET;
          found = 1;
        } else if (family != AF_INET && inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
          v6->sin6_family = AF_INET6;
          found = 1;
        }
        if (found && index-- == 0) return 0;
      }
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
  char text[INET6_ADDRSTRLEN];
  char name[256];
  size_t alen = type == AF_INET6 ? 16 : 4;
  if ((type == AF_INET || type == AF_INET6) && len == alen &&
      inet_ntop(type, addr, text, sizeof text) && fake_name_of(text, name, sizeof name) == 0) {
    hang_while_silent();
    size_t nlen = strlen(name) + 1;
    /* Laid out in buf: the name, no aliases, one address. */
    size_t need = nlen + 3 * sizeof(char*) + alen + sizeof(char*);
    if (buflen < need) return ERANGE;
    char** aliases = (char**)buf;
    char** addrs = aliases + 1;
    char* addr_copy = buf + 3 * sizeof(char*);
    char* name_copy = addr_copy + alen;
    aliases[0] = NULL;
    memcpy(addr_copy, addr, alen);
    addrs[0] = addr_copy;
    addrs[1] = NULL;
    memcpy(name_copy, name, nlen);
    ret->h_name = name_copy;
    ret->h_aliases = aliases;
    ret->h_addrtype = type;
    ret->h_length = (int)alen;
    ret->h_addr_list = addrs;
    *result = ret;
    *h_errnop = 0;
    return 0;
  }
  int (*real)(const void*, socklen_t, int, struct hostent*, char*, size_t, struct hostent**, int*) =
      dlsym(RTLD_NEXT, "gethostbyaddr_r");
  return real(addr, len, type, ret, buf, buflen, result, h_errnop);
}

/* One answer of getaddrinfo, in one block as the system's freeaddrinfo
 * expects; null when memory runs out. */
static struct addrinfo* one_answer(const struct sockaddr_storage* found, int socktype) {
  struct answer {
    struct addrinfo ai;
    struct sockaddr_storage sa;
  }* a = calloc(1, sizeof *a);
  if (!a) return NULL;
  a->sa = *found;
  a->ai.ai_family = found->ss_family;
  a->ai.ai_socktype = socktype;
  a->ai.ai_addrlen =
      found->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  a->ai.ai_addr = (struct sockaddr*)&a->sa;
  return &a->ai;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  int family = hints ? hints->ai_family : AF_UNSPEC;
  struct sockaddr_storage found;
  if (node && fake_addr_of(node, AF_UNSPEC, 0, &found) == 0) {
    hang_while_silent();
    struct addrinfo* first = NULL;
    struct addrinfo** link = &first;
    int seen4 = 0, seen6 = 0;
    for (int i = 0; fake_addr_of(node, family, i, &found) == 0; ++i) {
      /* The first address of each family: a later pair of the same family
       * is a reverse entry only. */
      int* seen = found.ss_family == AF_INET6 ? &seen6 : &seen4;
      if ((*seen)++) continue;
      *link = one_answer(&found, hints ? hints->ai_socktype : SOCK_STREAM);
      if (!*link) {
        if (first) freeaddrinfo(first);
        return EAI_MEMORY;
      }
      link = &(*link)->ai_next;
    }
    if (!first) return EAI_NONAME; /* the name, but none of that family */
    *res = first;
    return 0;
  }
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
      dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
