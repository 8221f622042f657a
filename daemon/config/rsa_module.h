// The rsa module that encrypts control messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/secret_bytes.h"

namespace tarvex {

extern "C" {
typedef int32_t (*rsa_encode_fn)(const uint8_t* key, const uint8_t* in, int32_t in_len,
                                 uint8_t* out, int32_t* out_len, int32_t zero);
typedef int32_t (*rsa_decode_fn)(const uint8_t* key, const uint8_t* in, int32_t in_len,
                                 uint8_t* out, int32_t* out_len, int32_t zero);
typedef int32_t (*rsa_info_fn)(int32_t* key_size, int32_t* second);
typedef int32_t (*rsa_bufsize_fn)(int32_t length, int32_t direction, const uint8_t* key,
                                  int32_t zero);
}

struct RsaModule {
  void* handle = nullptr;
  rsa_encode_fn rsa_encode = nullptr;
  rsa_decode_fn rsa_decode = nullptr;
  rsa_info_fn rsa_info = nullptr;
  rsa_bufsize_fn rsa_bufsize = nullptr;
};

// Binds "./rsa.so", then rsa.so beside the executable, then "rsa.so" through
// the loader's search path, then the installed module folder, then the
// more_places a tool adds. true when all four entry points were found.
bool bind_rsa_module(const std::vector<std::string>& more_places = {});
// The bound module, or nullptr.
const RsaModule* rsa_module();
// Why the module is not bound: the loader's own text for a module that was
// found but did not load or lacks an entry point, or where it was looked for.
const std::string& rsa_module_error();
// The module's rsa_bufsize for length bytes (direction 1 encode, 0 decode),
// or -1 when no module is bound or the size it gives is negative or more
// than 64 KiB beyond length: never trusted unbounded.
int32_t rsa_buffer_size(int32_t length, int32_t direction, const uint8_t* key);
// Loads a key blob of the module's key size from path; logs the key file
// messages ("Cant open file '%s'\n", "Cant read whole rsa key\n", and why a
// file is refused). 0 or 1. The file must be a regular file that neither
// group nor others can access, exactly one key long and not all zero bytes.
// Without a bound module the file is checked as far as that goes (it opens,
// is regular and private) but not loaded: *key stays empty.
int load_rsa_key(const std::string& path, SecretBytes* key);

}  // namespace tarvex
