/*
 * faulty_ext.so: an extension module whose functions fail on demand, so that
 * the tests reach the daemon's answers to a module that goes wrong.
 *
 *   1  auth      Exchanges no bytes and passes. Own client (side 0):
 *                sessions 1, 2, 3, ...; towards a next server (side 1):
 *                sessions 1001, 1002, ...
 *   2  coder     Leaves the data as it is, except a chunk that holds
 *                "FAIL" or "GROW" followed by the side ('c' own client,
 *                'u' towards a next server) and the coder's direction digit:
 *                FAIL answers 1, GROW claims a length far beyond any buffer.
 *   3  shutdown  Answers 7, an error.
 *   4  dynauth   Fails for the client 127.0.0.3; method 0 for the others.
 *   5  extdest   Names a group of its own, which no mapper has.
 */
#include <arpa/inet.h>
#include <stdatomic.h>
#include <string.h>
#include <tarvex/extension.h>

enum { kUpstream = 1000 };

static atomic_ulong own_sessions = 0;
static atomic_ulong next_sessions = 0;

TARVEX_EXPORT int32_t TARVEX_ORDINAL(1)(tarvex_handle* session, int32_t socket, char* user_name,
                                        int32_t side) {
  (void)socket;
  if (!session) return 1;
  if (side == 1) {
    *session = (tarvex_handle)(kUpstream + atomic_fetch_add(&next_sessions, 1) + 1);
    return 0;
  }
  *session = (tarvex_handle)(atomic_fetch_add(&own_sessions, 1) + 1);
  if (user_name) strcpy(user_name, "faulty");
  return 0;
}

/* Whether the len bytes at buffer hold word (4 letters), side and digit. */
static int holds(const uint8_t* buffer, int32_t len, const char* word, char side, int digit) {
  char want[6] = {word[0], word[1], word[2], word[3], side, (char)('0' + digit)};
  for (int32_t i = 0; i + 6 <= len; ++i)
    if (memcmp(buffer + i, want, 6) == 0) return 1;
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(2)(tarvex_handle session, const struct sockaddr_in* client,
                                        const struct sockaddr_in* dest, uint8_t* buffer,
                                        int32_t* length, int32_t direction) {
  (void)client, (void)dest;
  if (!buffer || !length || *length < 0) return 1;
  const char side = session > kUpstream ? 'u' : 'c';
  if (holds(buffer, *length, "FAIL", side, direction)) return 1;
  if (holds(buffer, *length, "GROW", side, direction)) *length = 0x7fff0000;
  return 0;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(3)(tarvex_handle session) {
  (void)session;
  return 7;
}

TARVEX_EXPORT int32_t TARVEX_ORDINAL(4)(const struct sockaddr_in* client, uint8_t* method) {
  if (!client || !method) return 1;
  if (client->sin_addr.s_addr == htonl(0x7f000003)) return 1;
  *method = 0;
  return 0;
}

static const int not_a_group = 0;

TARVEX_EXPORT int32_t TARVEX_ORDINAL(5)(tarvex_handle session, const void** group) {
  (void)session;
  if (!group) return 1;
  *group = &not_a_group;
  return 0;
}
