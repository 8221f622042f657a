// What every fuzz target links (sandbox.cc): names resolve without the
// network, no module loads (but the one a target allows by its path), priorities stay, and while an
// input runs under Confined, no socket listens and files open only inside the target's scratch
// folder: a plain name opens there, any other path fails as missing.
#pragma once

#include <atomic>
#include <string>

extern std::atomic<bool> g_files_confined;

struct Confined {
  Confined() { g_files_confined = true; }
  ~Confined() { g_files_confined = false; }
  Confined(const Confined&) = delete;
  Confined& operator=(const Confined&) = delete;
};

// The folder where a target keeps its files: $TARVEX_FUZZ_SCRATCH, or one
// made on first use, in memory where there is a memory file system (a disk
// file system may write a truncated file through at once).
const std::string& scratch_folder();
// name inside it.
std::string scratch_path(const std::string& name);

// The module at path (the project's own rsa module) may load.
void allow_module(const std::string& path);
