// The cipher module and its key, found and read as the daemon does.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "daemon/platform/install_dirs.h"
#include "daemon/platform/system.h"
#include "tools/tarvexctl/ctl.h"

namespace tarvexctl {

namespace {

// Finds the cipher module, resolves its four entry points and reads a key of the size the module
// asks for. Candidate paths are tried in order until one loads; load_key then needs that loaded
// module, because only its info function tells how many bytes to read. Whatever cannot be found or
// read ends in a Failure with the usage exit code.
std::vector<std::string> candidates(const std::string& path) {
  // A given path is the sole candidate, so a wrong one is reported rather than replaced by another
  // module.
  if (!path.empty()) return {path};
  std::vector<std::string> c;
  if (std::string dir = tarvex::platform::executable_dir(); !dir.empty()) {
    c.push_back(dir + "/rsa.so");
    c.push_back(dir + "/../rsa.so");  // the build tree: tools/ beside rsa.so
  }
  // An installation: the module folder that lies with the program folder.
  if (std::string dir = tarvex::platform::installed_module_dir(); !dir.empty())
    c.push_back(dir + "/rsa.so");
  c.push_back("rsa.so");  // the loader's search path
  return c;
}

// unique_ptr calls this only for a non-null pointer, so a failed fopen needs no special case.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

Module load_module(const std::string& path) {
  std::string last_error;
  for (const std::string& p : candidates(path)) {
    // RTLD_NOW resolves all symbols here, so a module with a missing dependency fails at loading
    // and not in the middle of a session.
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      if (const char* e = dlerror()) last_error = e;
      continue;
    }
    Module m;
    m.encode = reinterpret_cast<Module::Code>(dlsym(h, "rsa_encode"));
    m.decode = reinterpret_cast<Module::Code>(dlsym(h, "rsa_decode"));
    m.info = reinterpret_cast<Module::Info>(dlsym(h, "rsa_info"));
    m.bufsize = reinterpret_cast<Module::BufSize>(dlsym(h, "rsa_bufsize"));
    m.path = p;
    // A file that loads but lacks an entry point ends the search; later candidates are not tried.
    if (!m.encode || !m.decode || !m.info || !m.bufsize)
      throw Failure(kExitUsage, "the module " + p + " lacks the rsa_* entry points");
    return m;  // stays loaded for the life of the program
  }
  throw Failure(kExitUsage,
                "cannot load the rsa module (give it with -m or 'module'): " + last_error);
}

tarvex::SecretBytes load_key(const Module& m, const std::string& path) {
  if (path.empty())
    throw Failure(kExitUsage, "no key file: give -k FILE or 'keyfile' in the client settings");
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw Failure(kExitUsage, "cannot open the key file " + path);
  struct stat st {};
  if (fstat(fileno(f.get()), &st) == 0 && (st.st_mode & 077) != 0)
    std::fprintf(stderr, "tarvexctl: warning: the key file %s can be used by other users\n",
                 path.c_str());
  int32_t size = 0, second = 0;
  m.info(&size, &second);
  tarvex::SecretBytes key(size > 0 ? static_cast<size_t>(size) : 0);
  // Read straight into the key: no stream buffer keeps a copy of it.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  if (key.empty() || std::fread(key.data(), 1, key.size(), f.get()) != key.size())
    throw Failure(kExitUsage, "the key file " + path + " is shorter than the module's " +
                                  std::to_string(size) + "-byte key");
  return key;
}

}  // namespace tarvexctl
