// Binding the rsa module and loading its key blob.
#include "daemon/config/rsa_module.h"

#include <cstdio>
#include <memory>

#include "daemon/log/log.h"
#include "daemon/platform/files.h"
#include "daemon/platform/install_dirs.h"
#include "daemon/platform/system.h"

namespace tarvex {

namespace {

// Bounds on what the module reports, so that a faulty module cannot make the
// daemon allocate without limit.
constexpr int32_t kMaxKeySize = 64 * 1024;
constexpr int32_t kMaxBufferOverhead = 64 * 1024;

// Written once by start-up before any other thread runs; read-only afterwards.
RsaModule bound;
bool bound_ok = false;
std::string bind_error = "the rsa module was not looked for";

// Every place the module is looked for, in order.
std::vector<std::string> rsa_candidates(const std::vector<std::string>& more_places) {
  std::vector<std::string> places{"./rsa.so"};
  if (std::string dir = platform::executable_dir(); !dir.empty()) places.push_back(dir + "/rsa.so");
  places.push_back("rsa.so");  // the loader's search path
  // Last, the module folder of an installed daemon.
  if (std::string dir = platform::installed_module_dir(); !dir.empty())
    places.push_back(dir + "/rsa.so");
  places.insert(places.end(), more_places.begin(), more_places.end());
  return places;
}

// The first place that loads; otherwise *error says why: the loader's text
// for a file that exists but does not load, or where it was looked for.
void* open_rsa(const std::vector<std::string>& more_places, std::string* error) {
  std::string places;
  std::string refused;
  for (const std::string& place : rsa_candidates(more_places)) {
    if (void* h = platform::dl_open(place)) return h;
    if (place.find('/') != std::string::npos && platform::path_exists(place) && refused.empty())
      refused = platform::dl_error();
    places += (places.empty() ? "" : ", ") + place;
  }
  *error = !refused.empty() ? refused : "rsa.so not found (looked for " + places + ")";
  return nullptr;
}

template <class Fn>
bool look_up(void* h, const char* name, Fn* out, std::string* error) {
  *out = reinterpret_cast<Fn>(platform::dl_symbol(h, name));
  if (!*out && error->empty()) *error = platform::dl_error();
  return *out != nullptr;
}

bool all_zero(const SecretBytes& blob) {
  for (uint8_t b : blob) {
    if (b != 0) return false;
  }
  return true;
}

// Opens a key file: a regular file that neither group nor others may read
// or write, as ssh asks of private keys. Logs why not.
platform::FilePtr open_key_file(const std::string& path, int64_t* size) {
  platform::RegularFile f;
  const platform::OpenResult result = platform::open_regular_file(path, &f);
  if (const std::string why = platform::open_failure_text(path, result, f); !why.empty())
    log_message(kLogConfig, nullptr, "%s\n", why.c_str());
  if (!f.file) {
    log_message(kLogConfig, nullptr, "Cant open file '%s'\n", path.c_str());
    return nullptr;
  }
  if ((f.mode & 077) != 0) {
    log_message(kLogConfig, nullptr,
                "Permissions %04o for '%s' are too open: a key file must not be accessible "
                "by group or others\n",
                static_cast<unsigned>(f.mode & 07777), path.c_str());
    return nullptr;
  }
  *size = f.size;
  return std::move(f.file);
}

}  // namespace

bool bind_rsa_module(const std::vector<std::string>& more_places) {
  std::string error;
  void* h = open_rsa(more_places, &error);
  if (!h) {
    bind_error = error;
    return false;
  }
  RsaModule m;
  m.handle = h;
  // Every entry point is looked up, even after one is missing; the module
  // stays loaded either way.
  bool ok = look_up(h, "rsa_encode", &m.rsa_encode, &error);
  ok = look_up(h, "rsa_decode", &m.rsa_decode, &error) && ok;
  ok = look_up(h, "rsa_info", &m.rsa_info, &error) && ok;
  ok = look_up(h, "rsa_bufsize", &m.rsa_bufsize, &error) && ok;
  if (!ok) {
    bind_error = error;
    return false;
  }
  bound = m;
  bound_ok = true;
  bind_error.clear();
  return true;
}

const RsaModule* rsa_module() { return bound_ok ? &bound : nullptr; }

const std::string& rsa_module_error() { return bind_error; }

int32_t rsa_buffer_size(int32_t length, int32_t direction, const uint8_t* key) {
  const RsaModule* m = rsa_module();
  if (!m || length < 0) return -1;
  const int32_t size = m->rsa_bufsize(length, direction, key, 0);
  if (size < 0 || static_cast<int64_t>(size) > static_cast<int64_t>(length) + kMaxBufferOverhead)
    return -1;
  return size;
}

int load_rsa_key(const std::string& path, SecretBytes* key) {
  key->clear();
  int64_t file_size = 0;
  // Without the module nothing is loaded, but a key file that would be
  // refused later is refused now.
  platform::FilePtr f = open_key_file(path, &file_size);
  if (!f) return 1;
  const RsaModule* m = rsa_module();
  if (!m) return 0;
  int32_t size = 0, second = 0;
  m->rsa_info(&size, &second);
  if (size <= 0 || size > kMaxKeySize) {
    log_message(kLogConfig, nullptr, "The rsa module gives a key size of %d bytes\n", size);
    return 1;
  }
  if (file_size > size) {
    log_message(kLogConfig, nullptr, "Key file '%s' holds %lld bytes, a key is %d\n", path.c_str(),
                static_cast<long long>(file_size), size);
    return 1;
  }
  SecretBytes blob(static_cast<size_t>(size));
  // Read straight into the blob: a stream buffer would keep a copy of the
  // key in memory that nobody wipes.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  if (std::fread(blob.data(), 1, blob.size(), f.get()) != blob.size()) {
    log_message(kLogConfig, nullptr, "Cant read whole rsa key\n");
    return 1;
  }
  // What /dev/zero or an unwritten file gives is no key.
  if (all_zero(blob)) {
    log_message(kLogConfig, nullptr, "Key file '%s' holds only zero bytes\n", path.c_str());
    return 1;
  }
  *key = std::move(blob);
  return 0;
}

}  // namespace tarvex
