// Binding the rsa module and loading its key blob.
#include "daemon/config/rsa_module.h"

#include <cstdio>
#include <memory>

#include "daemon/log/log.h"
#include "daemon/platform/install_dirs.h"
#include "daemon/platform/system.h"

namespace tarvex {

namespace {

// Written once by start-up before any other thread runs; read-only afterwards.
RsaModule bound;
bool bound_ok = false;

void* open_rsa() {
  if (void* h = platform::dl_open("./rsa.so")) return h;
  std::string dir = platform::executable_dir();
  if (!dir.empty()) {
    if (void* h = platform::dl_open(dir + "/rsa.so")) return h;
  }
  if (void* h = platform::dl_open("rsa.so")) return h;
  // Last, the module folder of an installed daemon.
  std::string installed = platform::installed_module_dir();
  return installed.empty() ? nullptr : platform::dl_open(installed + "/rsa.so");
}

template <class Fn>
bool look_up(void* h, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(platform::dl_symbol(h, name));
  return *out != nullptr;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool bind_rsa_module() {
  void* h = open_rsa();
  if (!h) return false;
  RsaModule m;
  m.handle = h;
  // Every entry point is looked up, even after one is missing; the module
  // stays loaded either way.
  bool ok = look_up(h, "rsa_encode", &m.rsa_encode);
  ok = look_up(h, "rsa_decode", &m.rsa_decode) && ok;
  ok = look_up(h, "rsa_info", &m.rsa_info) && ok;
  ok = look_up(h, "rsa_bufsize", &m.rsa_bufsize) && ok;
  if (!ok) return false;
  bound = m;
  bound_ok = true;
  return true;
}

const RsaModule* rsa_module() { return bound_ok ? &bound : nullptr; }

int load_rsa_key(const std::string& path, std::vector<uint8_t>* key) {
  key->clear();
  const RsaModule* m = rsa_module();
  if (!m) return 0;  // accepted; without the module there is nothing to load it for
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    log_message(kLogConfig, nullptr, "Cant open file '%s'\n", path.c_str());
    return 1;
  }
  int32_t size = 0, second = 0;
  m->rsa_info(&size, &second);
  std::vector<uint8_t> blob(size > 0 ? size : 0);
  if (size <= 0 || std::fread(blob.data(), 1, blob.size(), f.get()) != blob.size()) {
    log_message(kLogConfig, nullptr, "Cant read whole rsa key\n");
    return 1;
  }
  *key = std::move(blob);
  return 0;
}

}  // namespace tarvex
