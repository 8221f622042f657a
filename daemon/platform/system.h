// Process-level services: signals, other processes, priority, temp files,
// modules.
//
// Made in signals.cc (signals and other processes) and process.cc
// (priority, temporary files, the executable's folder, modules).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace tarvex::platform {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGUSR1 in the calling thread (and so
// in every thread it starts later) and ignores SIGPIPE and SIGXFSZ. Call
// before any thread starts: the default action of each would end the process.
// 0 or the error number.
[[nodiscard]] int block_process_signals();
// What the signal thread does for each signal it takes.
struct SignalActions {
  std::function<void(int)> terminate;  // SIGINT, SIGTERM: the signal number
  std::function<void()> hangup;        // SIGHUP
  std::function<void()> reopen_logs;   // SIGUSR1
};
// Starts the one thread that takes the signals of block_process_signals.
// Returns 0 or the error number. terminate runs for every SIGINT/SIGTERM, so
// that each one can be logged; the clean-up it starts must itself make sure
// that it runs once.
int start_signal_thread(SignalActions actions);

// Keeps the allocator to a few heaps that all threads share, rather than
// one for nearly every thread: with a thread per client each would hold
// pages of its own. An administrator's MALLOC_ARENA_MAX (or the tunable)
// wins. Call before any thread starts.
void limit_thread_heaps();

// Gives the allocator's wholly free pages back to the system (malloc_trim),
// at most once a second whoever asks: for a thread that found nothing to do
// for a while, after a burst of clients.
void give_back_free_memory();

// Ends another process (SIGTERM). 0 or the errno value.
int kill_process(int pid);
// Whether a process with this pid exists (also one of another user).
bool process_exists(int pid);
// The system's text for an error number ("No such process").
std::string error_text(int error);
// This process's id.
int own_pid();
// Ends the process at once with code, without static destructors (other
// threads may still run and race with them).
[[noreturn]] void exit_now(int code);
// Ends the process the way the signal sig would have ended it, so that the
// parent sees the signal.
[[noreturn]] void exit_by_signal(int sig);

// Sets the priority of the whole process (every thread, since Linux keeps a
// nice value per thread) from an OS/2-style class (1 idle, 2 regular,
// 3 time-critical, 4 server) and a delta (-31..31) through setpriority with
// the nice value below. 0 or the first errno.
int set_process_priority(int priority_class, int delta);
// The nice value that set_process_priority uses: idle 15, regular 0, server
// -5, time-critical -10, minus delta / 6, kept within -20..19.
int nice_for_priority(int priority_class, int delta);

// Creates a new, empty temporary file (mkstemp, mode 0600) in dir and closes
// it; fills path. A file meant to be renamed over another must be made in that
// file's folder, since a rename does not cross file systems. 0 or errno.
int make_temp_file(std::string* path, const std::string& dir = ".");

// Directory that holds the running executable ("" when unknown).
std::string executable_dir();

// Whether anything exists at path.
bool path_exists(const std::string& path);

// Shared objects. dl_open returns nullptr on failure; dl_error gives the
// loader's text for the last failure of this thread.
void* dl_open(const std::string& path);
void* dl_symbol(void* handle, const std::string& name);
// Entry point at ordinal n: the exported C symbol "tarvex_ordinal_<n>".
void* dl_ordinal(void* handle, int n);
std::string ordinal_symbol(int n);
void dl_close(void* handle);
std::string dl_error();

}  // namespace tarvex::platform
