// The process frame: configuration loads, the re-read loop, the clean-up.
//
// Made in command_line.cc (the command line, -k and -r), load.cc (the
// loads), frame_state.cc (the facts the loads leave) and termination.cc
// (the end).
#pragma once

#include <string>

namespace tarvex {

constexpr const char* kDefaultConfigPath = "./tarvex.cfg";
constexpr const char* kDefaultPidPath = "./tarvex.pid";

// The whole program: banner, command line, then the sender or the daemon.
// Returns the exit code.
int run_program(int argc, char** argv);

// The -k / -r sender: arg is a pid file or a pid; kill chooses SIGTERM over
// the re-read post. Prints its messages; returns the exit code.
int signal_running_daemon(const char* arg, bool kill);

// The first load at start-up, or a re-read of a running daemon.
enum class LoadKind { kFirst, kReread };

// How a load ended.
enum class LoadResult : uint8_t {
  kLoaded,
  kNotRead,          // the file did not read: the configuration in force is untouched
  kFailedInstalled,  // a failure after the new configuration was installed
                     // (restarting the mappers or the listener, re-checking
                     // the clients)
};

// Loads the configuration at path. Loads are serialised.
[[nodiscard]] LoadResult load_configuration(const std::string& path, LoadKind kind);

// Path of the configuration file that re-reads use (SWITCH may change it).
std::string config_path();
void set_config_path(const std::string& path);

// Whether the rsa module was bound at start.
bool rsa_loaded();
// Result of the control readiness test of the latest successful load.
bool control_enabled();

// Ends the process with code after running the termination clean-up once
// (the same clean-up that SIGINT and SIGTERM run). Any thread may call it.
[[noreturn]] void end_process(int code);

}  // namespace tarvex
