// Extension module binding and the registry of loaded modules.
#include <strings.h>

#include <charconv>
#include <vector>

#include "daemon/config/ext_function.h"
#include "daemon/config/model.h"
#include "daemon/log/log.h"
#include "daemon/platform/install_dirs.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/system.h"

namespace tarvex {

namespace {

// Code logged when an entry point is missing (the loader's "procedure not found").
constexpr int kProcNotFound = 127;
// Codes logged when a module cannot be loaded: not found, or found but refused.
constexpr int kModuleNotFound = 2;
constexpr int kModuleBadFormat = 11;

platform::Mutex registry_mutex;
// in_use works as a mark: bind_module sets it, refresh_modules clears it and drops the entries it
// finds unmarked. A module thus leaves the registry at the first refresh with no binding since the
// refresh before.
std::list<ModuleEntry> registry GUARDED_BY(registry_mutex);  // newest first

bool ends_with_so(std::string_view name) {
  return name.size() >= 3 && strncasecmp(name.data() + name.size() - 3, ".so", 3) == 0;
}

// The last path component without its extension, as the loader's search path
// knows the module.
std::string search_path_name(std::string_view file) {
  // "/opt/mods/filter.v2.dll" gives "filter.v2.so": just the last extension goes. A dot at the
  // start of the name is not taken for one, so ".filter" gives ".filter.so".
  size_t slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return std::string(base) + ".so";
}

// *fail_text gets the loader's own text for the file as it was named: the
// fallbacks' "not found" would hide why a file that exists did not load.
void* open_module(const std::string& file, int* code, std::string* fail_text) {
  void* h = platform::dl_open(file);
  if (h) return h;
  *fail_text = platform::dl_error();
  bool exists = platform::path_exists(file);
  std::string fallback = search_path_name(file);
  // When the name was already in this form, a second attempt would only repeat the first.
  if (fallback != file) {
    h = platform::dl_open(fallback);
    if (h) return h;
  }
  // An installed daemon also finds the modules installed with it.
  std::string installed = platform::installed_module_dir();
  if (!installed.empty()) {
    h = platform::dl_open(installed + "/" + fallback);
    if (h) return h;
  }
  *code = exists ? kModuleBadFormat : kModuleNotFound;
  return nullptr;
}

// *out is set even on failure, because the caller logs it: "12x" gives 12 and false, "-3" gives -3
// and false, "abc" or a number too large for int gives 0 and false.
bool parse_ordinal(std::string_view text, int* out) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  *out = ec == std::errc() ? n : 0;
  return ec == std::errc() && end == text.data() + text.size() && n >= 1;
}

}  // namespace

// Gives back the one loader reference this object owns, once the last shared pointer to it is
// gone.
LoadedModule::~LoadedModule() {
  if (handle) platform::dl_close(handle);
}

void* LoadedModule::ordinal(int n, int* rc) const {
  void* p = n >= 1 ? platform::dl_ordinal(handle, n) : nullptr;
  *rc = p ? 0 : kProcNotFound;
  return p;
}

// "filter" becomes "filter.so" and "filter.v2" becomes "filter.v2.so", while "filter.SO" and any
// name with a slash stay as written.
std::string module_file_name(std::string_view name) {
  std::string file(name);
  if (file.find('/') == std::string::npos && !ends_with_so(file)) file += ".so";
  return file;
}

// Opens first and compares handles afterwards, since the loader returns the same handle for a
// library that is already loaded. Two spellings of one file therefore share an entry. Returns null
// after logging when no attempt succeeds.
std::shared_ptr<LoadedModule> bind_module(std::string_view name) {
  std::string file = module_file_name(name);
  int code = 0;
  std::string fail_text;
  void* h = open_module(file, &code, &fail_text);
  if (!h) {
    log_message(kLogConfig, nullptr, "Dosloadmodule error %d\n", code);
    log_message(kLogConfig, nullptr, "Failname %s\n", fail_text.c_str());
    return nullptr;
  }
  platform::MutexLock lock(registry_mutex);
  for (ModuleEntry& e : registry) {
    if (e.handle->handle == h) {
      platform::dl_close(h);  // the entry already holds a reference
      e.in_use = true;
      return e.handle;
    }
  }
  auto module = std::make_shared<LoadedModule>(h, file);
  // Entered already marked, so that the next refresh keeps it.
  registry.push_front(ModuleEntry{true, module, file});
  return module;
}

// Returns 0 with *out set, or 1 after logging with *out untouched. On success the module reference
// moves into *out beside the function pointer, so the code stays loaded as long as the function is
// held.
template <class Fn>
int bind_ext_function(std::string_view key, std::string_view module, std::string_view ordinal_text,
                      ExtFn<Fn>* out) {
  std::string key_s(key), module_s(module);
  std::shared_ptr<LoadedModule> m = bind_module(module);
  if (!m) {
    log_message(kLogConfig, nullptr, "Can't open %s dll '%s'\n", key_s.c_str(), module_s.c_str());
    return 1;
  }
  int n = 0, rc = 0;
  // If the ordinal is bad or missing, the module still stays registered and marked until a later
  // refresh drops it.
  void* p = parse_ordinal(ordinal_text, &n) ? m->ordinal(n, &rc) : nullptr;
  if (!p) {
    log_message(kLogConfig, nullptr, "Can't load %s function from %s/%d dll\n", key_s.c_str(),
                module_s.c_str(), n);
    return 1;
  }
  *out = ExtFn<Fn>(reinterpret_cast<Fn>(p), std::move(m));
  return 0;
}

// The template body is visible in this file alone, so a new extension function type needs its own
// instantiation here before other files can link to it.
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_auth_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_coder_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_shutdown_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_dynauth_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_extpasswordauth_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_extrules_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_extdest_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_handler_fn>*);
template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                               ExtFn<tarvex_init_fn>*);

namespace {

// The Ext lines in the form modules read them; the texts stay owned by entries.
std::vector<tarvex_ext_entry> c_ext_chain(const std::list<ExtEntry>& entries) {
  std::vector<tarvex_ext_entry> chain;
  chain.reserve(entries.size());
  for (const ExtEntry& e : entries)
    chain.push_back({nullptr, e.module.c_str(), e.args ? e.args->c_str() : nullptr});
  // Linked only after the vector is full, when its elements no longer move. Returning the vector
  // keeps its buffer, so the next pointers hold for the caller too.
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].next = &chain[i + 1];
  return chain;
}

// A missing init function or a nonzero result is only logged; the remaining modules still get
// their call.
void call_init(const LoadedModule& m, int initordinal, const tarvex_ext_entry* first) {
  int rc = 0;
  void* p = m.ordinal(initordinal, &rc);
  if (!p) {
    log_message(kLogConfig, nullptr, "Can't load init function (at ordinal %d) for '%s' : %d\n",
                initordinal, m.name.c_str(), rc);
    return;
  }
  rc = reinterpret_cast<tarvex_init_fn>(p)(first, ext_log);
  if (rc != 0)
    log_message(kLogConfig, nullptr, "Init function for %s completed with rc %d\n", m.name.c_str(),
                rc);
}

}  // namespace

// Belongs after a reading has bound its modules: calling it twice with no binding in between would
// empty the registry.
void refresh_modules(const std::list<ExtEntry>& ext_entries, int initordinal) {
  platform::MutexLock lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->in_use) {
      it->in_use = false;
      ++it;
      continue;
    }
    // Clients that still hold a function of the module keep it loaded.
    log_message(kLogTrace, nullptr, "Freeing old dll %s\n", it->name.c_str());
    it = registry.erase(it);
  }
  // An ordinal below 1, such as the default -1, means no init calls; the sweep above has run all
  // the same.
  if (initordinal < 1) return;
  std::vector<tarvex_ext_entry> chain = c_ext_chain(ext_entries);
  const tarvex_ext_entry* first = chain.empty() ? nullptr : &chain.front();
  // Modules kept from earlier refreshes are initialised again, not just new ones. The registry
  // lock is held throughout, and the chain is destroyed on return, so the pointer passed is good
  // only during the call.
  for (const ModuleEntry& e : registry) call_init(*e.handle, initordinal, first);
}

// The copy shares ownership, so the modules in it stay loaded while the caller keeps the list,
// even if a refresh drops them meanwhile.
std::list<ModuleEntry> module_registry() {
  platform::MutexLock lock(registry_mutex);
  return registry;
}

}  // namespace tarvex
