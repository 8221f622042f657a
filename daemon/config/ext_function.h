// Loaded extension modules and the functions bound in them.
//
// Made in modules.cc.
#pragma once

#include <tarvex/extension.h>

#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex {

// A loaded shared object; unloaded when the last function bound in it is gone.
struct LoadedModule {
  void* handle = nullptr;
  std::string name;
  LoadedModule(void* h, std::string n) : handle(h), name(std::move(n)) {}
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  // Entry point at an ordinal (symbol tarvex_ordinal_N); nullptr when missing,
  // with *rc set to a non-zero code.
  void* ordinal(int n, int* rc) const;
};

// A function bound in a module. Holding one keeps its module loaded, so that a
// client may go on using a function of a module that a re-read released.
template <class Fn>
struct ExtFn {
  Fn fn = nullptr;
  std::shared_ptr<LoadedModule> module;  // none for built-in functions

  ExtFn() = default;
  ExtFn(Fn f, std::shared_ptr<LoadedModule> m = nullptr) : fn(f), module(std::move(m)) {}
  explicit operator bool() const { return fn != nullptr; }
  bool operator==(const ExtFn& o) const { return fn == o.fn; }
  template <class... A>
  int32_t operator()(A&&... a) const {
    return fn(std::forward<A>(a)...);
  }
};

// One registry entry per loaded module, marked when a reading names it.
struct ModuleEntry {
  bool in_use = false;
  std::shared_ptr<LoadedModule> handle;
  std::string name;
};

// Binds a module by name (registering it, or finding it already registered)
// and marks it in use. Logs "Dosloadmodule error %d\n" and "Failname %s\n" on
// failure and returns nullptr.
std::shared_ptr<LoadedModule> bind_module(std::string_view name);

// Binds the function at ordinal_text in module for a configuration key line
// ("key module ordinal"); logs the key's messages. Returns 0 or 1.
template <class Fn>
int bind_ext_function(std::string_view key, std::string_view module, std::string_view ordinal_text,
                      ExtFn<Fn>* out);

// The function types a configuration line can bind (defined once, in modules.cc).
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_auth_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_coder_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_shutdown_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_dynauth_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_extpasswordauth_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_extrules_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_extdest_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_handler_fn>*);
extern template int bind_ext_function(std::string_view, std::string_view, std::string_view,
                                      ExtFn<tarvex_init_fn>*);

struct ExtEntry;
// After a successful reading: frees unmarked modules, clears marks, calls the
// init function at initordinal (when 1 or more) of every module, newest first.
void refresh_modules(const std::list<ExtEntry>& ext_entries, int initordinal);

// A copy of the registry, newest first (for tests and diagnostics).
std::list<ModuleEntry> module_registry();
// The file name a configured module name is loaded from: ".so" is appended
// when the name has no "/" and does not end in ".so" (any case).
std::string module_file_name(std::string_view name);

}  // namespace tarvex
