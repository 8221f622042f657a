// What every fuzz target links (sandbox.cc): names resolve without the
// network, no module loads, priorities stay, and while an input runs under
// Confined, files open only by names inside the current folder.
#pragma once

#include <atomic>

extern std::atomic<bool> g_files_confined;

struct Confined {
  Confined() { g_files_confined = true; }
  ~Confined() { g_files_confined = false; }
  Confined(const Confined&) = delete;
  Confined& operator=(const Confined&) = delete;
};
