/*
 * example.so: a sample tarvex extension module with one function of every
 * kind. Copy it to start a module of your own. Every function is simple and
 * predictable, so that tests can rely on it.
 *
 * Ordinals (configuration lines name "module ordinal", e.g. "handler example 9"):
 *
 *   1  init             Reads the arguments of the Ext lines whose module is
 *                       this one (a name whose last component, without ".so",
 *                       is "example"): words "xor=N" (coder byte, default 85),
 *                       "denyport=N" (extrules port, default 9) and "method=N"
 *                       (dynauth method, default 0). Logs
 *                       "example: xor=%d denyport=%d method=%d" at level 2 and
 *                       keeps the log callback for the messages below.
 *                       Needs "initordinal 1" in Global. Returns the number
 *                       of argument words it did not understand (0 = all fine).
 *   2  auth             Method exchange. Own client (side 0): reads the 8-byte
 *                       token "EXAMPLE!" (10 s limit), answers one byte, 0 when
 *                       it matched, else 1; on a match writes the user name
 *                       "exuser" and starts a session. Towards a next server
 *                       (side 1): sends the token, reads the byte; 0 passes.
 *   3  coder            XORs every byte with the xor byte; length unchanged,
 *                       so the same function encodes and decodes.
 *   4  shutdown         Logs "example: shutdown of session %lu" (level 2).
 *   5  dynauth          Writes the configured method; always 0.
 *   6  extpasswordauth  Accepts user "exuser" with password "expass" (SOCKS4,
 *                       no password: the user alone) and starts a session.
 *   7  extrules         Refuses the deny port (1), allows everything else (0);
 *                       leaves the next server as the daemon chose it.
 *   8  extdest          Leaves the daemon's destination group; 0.
 *   9  handler          Forwards every chunk (0).
 *  10  handler          Drops chunks that begin with "DROP" (1), ends the
 *                       relay on chunks that begin with "END" (2), forwards
 *                       every other chunk (0).
 *
 * Sessions are numbered 1, 2, 3, ... in the order they start; the number is
 * the session handle the daemon passes back to coder, handler and shutdown.
 */
#include <errno.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <tarvex/extension.h>

static atomic_int xor_byte = 85;
static atomic_int deny_port = 9;
static atomic_int dyn_method = 0;
static _Atomic(tarvex_log_fn) log_fn; /* static storage: starts null */
static atomic_ulong sessions = 0;

static const char kToken[8] = {'E', 'X', 'A', 'M', 'P', 'L', 'E', '!'};
enum { kWaitMs = 10000 };

static void say(int32_t level, const char* text) {
  tarvex_log_fn log = atomic_load(&log_fn);
  if (log) log(level, text);
}

static void start_session(tarvex_handle* session) {
  if (session && *session == 0) *session = (tarvex_handle)(atomic_fetch_add(&sessions, 1) + 1);
}

/* Whether a configured module name means this module. */
static int names_us(const char* module) {
  const char* base = strrchr(module, '/');
  base = base ? base + 1 : module;
  size_t n = strlen(base);
  if (n > 3 && strcmp(base + n - 3, ".so") == 0) n -= 3;
  return n == 7 && strncmp(base, "example", 7) == 0;
}

/* 0 when the word was understood. */
static int apply_word(const char* word) {
  const char* eq = strchr(word, '=');
  if (!eq) return 1;
  int value = atoi(eq + 1);
  size_t klen = (size_t)(eq - word);
  if (klen == 3 && !strncmp(word, "xor", 3))
    atomic_store(&xor_byte, value & 0xff);
  else if (klen == 8 && !strncmp(word, "denyport", 8))
    atomic_store(&deny_port, value);
  else if (klen == 6 && !strncmp(word, "method", 6))
    atomic_store(&dyn_method, value & 0xff);
  else
    return 1;
  return 0;
}

/* Number of words that were not understood. */
static int apply_args(const char* args) {
  char word[64];
  int unknown = 0;
  while (*args) {
    while (*args == ' ') ++args;
    size_t n = strcspn(args, " ");
    if (n > 0 && n < sizeof word) {
      memcpy(word, args, n);
      word[n] = 0;
      unknown += apply_word(word);
    } else if (n > 0) {
      ++unknown;
    }
    args += n;
  }
  return unknown;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(1)(const tarvex_ext_entry* first, tarvex_log_fn log) {
  atomic_store(&log_fn, log);
  int unknown = 0;
  for (const tarvex_ext_entry* e = first; e; e = e->next)
    if (e->module && e->args && names_us(e->module)) unknown += apply_args(e->args);
  char text[96];
  snprintf(text, sizeof text, "example: xor=%d denyport=%d method=%d", atomic_load(&xor_byte),
           atomic_load(&deny_port), atomic_load(&dyn_method));
  say(2, text);
  return unknown;
}

/* Reads exactly n bytes within the time limit; 0 on success. */
static int read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, kWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 1;
    ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 1;
    got += (size_t)k;
  }
  return 0;
}

static int send_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, buf, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 1;
    buf += k;
    n -= (size_t)k;
  }
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(2)(tarvex_handle* session, int32_t socket, char* user_name,
                                        int32_t side) {
  char answer;
  if (side == 1) {
    if (send_all(socket, kToken, sizeof kToken) || read_exact(socket, &answer, 1)) return 1;
    return answer == 0 ? 0 : 1;
  }
  char token[sizeof kToken];
  if (read_exact(socket, token, sizeof token)) return 1;
  int ok = memcmp(token, kToken, sizeof token) == 0;
  answer = ok ? 0 : 1;
  if (send_all(socket, &answer, 1) || !ok) return 1;
  if (user_name) strcpy(user_name, "exuser");
  start_session(session);
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(3)(tarvex_handle session, const struct sockaddr_in* client,
                                        const struct sockaddr_in* dest, uint8_t* buffer,
                                        int32_t* length, int32_t direction) {
  (void)session, (void)client, (void)dest, (void)direction;
  if (!buffer || !length || *length < 0) return 1;
  uint8_t x = (uint8_t)atomic_load(&xor_byte);
  for (int32_t i = 0; i < *length; ++i) buffer[i] ^= x;
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(4)(tarvex_handle session) {
  char text[64];
  snprintf(text, sizeof text, "example: shutdown of session %lu", (unsigned long)session);
  say(2, text);
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(5)(const struct sockaddr_in* client, uint8_t* method) {
  (void)client;
  if (!method) return 1;
  *method = (uint8_t)atomic_load(&dyn_method);
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(6)(tarvex_handle* session, const struct sockaddr_in* client,
                                        const char* user, const char* password) {
  (void)client;
  if (!user || strcmp(user, "exuser") != 0) return 1;
  if (password && strcmp(password, "expass") != 0) return 1;
  start_session(session);
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(7)(uint32_t client_ip, uint32_t dest_ip, uint32_t dest_port,
                                        int32_t protocol, const void** next_server) {
  (void)client_ip, (void)dest_ip, (void)protocol, (void)next_server;
  return ntohs((uint16_t)dest_port) == atomic_load(&deny_port) ? 1 : 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(8)(tarvex_handle session, const void** group) {
  (void)session;
  return group ? 0 : 1;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(9)(tarvex_handle session, int32_t client_socket,
                                        int32_t remote_socket, const struct sockaddr_in* client,
                                        const struct sockaddr_in* dest, uint8_t* buffer,
                                        int32_t* length, int32_t direction, int32_t is_tcp) {
  (void)session, (void)client_socket, (void)remote_socket, (void)client, (void)dest;
  (void)buffer, (void)length, (void)direction, (void)is_tcp;
  return TARVEX_HANDLER_FORWARD;
}

static int begins(const uint8_t* buffer, int32_t length, const char* word) {
  size_t n = strlen(word);
  return buffer && length >= (int32_t)n && memcmp(buffer, word, n) == 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(10)(tarvex_handle session, int32_t client_socket,
                                         int32_t remote_socket, const struct sockaddr_in* client,
                                         const struct sockaddr_in* dest, uint8_t* buffer,
                                         int32_t* length, int32_t direction, int32_t is_tcp) {
  (void)session, (void)client_socket, (void)remote_socket, (void)client, (void)dest;
  (void)direction, (void)is_tcp;
  int32_t n = length ? *length : 0;
  if (begins(buffer, n, "DROP")) return 1;
  if (begins(buffer, n, "END")) return TARVEX_HANDLER_END;
  return TARVEX_HANDLER_FORWARD;
}
