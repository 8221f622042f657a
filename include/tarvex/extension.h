/*
 * tarvex extension module interface.
 *
 * A module is a shared object that tarvex loads with dlopen when its
 * configuration names it. Entry points are found by ordinal: ordinal N is the
 * exported C symbol tarvex_ordinal_N (see TARVEX_ORDINAL below). Every function
 * returns 0 for success. Socket addresses are 16-byte IPv4 socket addresses
 * (struct sockaddr_in: family AF_INET, port and address in network byte order).
 *
 * Session handles are pointer-sized so that a module may keep a pointer in
 * them; 0 means "no session". All other integers are 32 bits wide.
 */
#ifndef TARVEX_EXTENSION_H
#define TARVEX_EXTENSION_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t tarvex_handle;

/* One line of the Ext section: the module name and its arguments (or NULL). */
typedef struct tarvex_ext_entry {
  const struct tarvex_ext_entry* next;
  const char* module;
  const char* args;
} tarvex_ext_entry;

/* Writes text to the daemon's main log; a negative level marks an error. */
typedef int32_t (*tarvex_log_fn)(int32_t level, const char* text);

/* Called after every successful configuration load with the Ext lines. */
typedef int32_t (*tarvex_init_fn)(const tarvex_ext_entry* first, tarvex_log_fn log);

/* Runs a method's own exchange on the socket. user_name (31 bytes, or NULL)
 * may receive a NUL-terminated name of at most 30 characters. side is 0 for
 * the daemon's own client and 1 towards a next server. */
typedef int32_t (*tarvex_auth_fn)(tarvex_handle* session, int32_t socket, char* user_name,
                                  int32_t side);

/* Decodes or encodes one chunk in place; *length may change by up to 1024
 * bytes. Relay: direction 0 = towards the remote side, 1 = towards the client.
 * UDP paths: 0 = decode, 1 = encode. Non-zero ends the relay. */
typedef int32_t (*tarvex_coder_fn)(tarvex_handle session, const struct sockaddr_in* client,
                                   const struct sockaddr_in* dest, uint8_t* buffer, int32_t* length,
                                   int32_t direction);

/* Called at the end of a client whose session is non-zero. */
typedef int32_t (*tarvex_shutdown_fn)(tarvex_handle session);

/* Chooses the authentication method of a client. */
typedef int32_t (*tarvex_dynauth_fn)(const struct sockaddr_in* client, uint8_t* method);

/* Checks a user name and password (password is NULL for SOCKS4 user ids). */
typedef int32_t (*tarvex_extpasswordauth_fn)(tarvex_handle* session,
                                             const struct sockaddr_in* client, const char* user,
                                             const char* password);

/* Decides a request. Addresses and port in network byte order; port is 0 for
 * checks that do not concern a port; protocol 1 = tcp, 2 = udp. next_server,
 * when not NULL, points at the daemon's opaque choice of next server, which
 * the function may leave as it is. Non-zero rejects. */
typedef int32_t (*tarvex_extrules_fn)(uint32_t client_ip, uint32_t dest_ip, uint32_t dest_port,
                                      int32_t protocol, const void** next_server);

/* Chooses a mapper destination group (an opaque daemon reference). */
typedef int32_t (*tarvex_extdest_fn)(tarvex_handle session, const void** group);

/* Sees every relayed chunk. direction 0 = from the client, 1 = from the
 * remote side; is_tcp 1 for a TCP relay, 0 for UDP. Returns 0 to forward,
 * 2 to end the relay, anything else to drop the chunk. */
typedef int32_t (*tarvex_handler_fn)(tarvex_handle session, int32_t client_socket,
                                     int32_t remote_socket, const struct sockaddr_in* client,
                                     const struct sockaddr_in* dest, uint8_t* buffer,
                                     int32_t* length, int32_t direction, int32_t is_tcp);

#define TARVEX_HANDLER_FORWARD 0
#define TARVEX_HANDLER_END 2

/* Exports a function under ordinal N: write
 *   TARVEX_EXPORT int32_t TARVEX_ORDINAL(3)(tarvex_handle session, ...) { ... }
 * Modules built with hidden visibility need TARVEX_EXPORT on every entry. */
#define TARVEX_ORDINAL(n) tarvex_ordinal_##n
#define TARVEX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_EXTENSION_H */
