// The process frame: configuration loads, the re-read loop, the clean-up.
#pragma once

#include <string>

namespace tarvex {

constexpr const char* kVersion = "1.3";
constexpr const char* kDefaultConfigPath = "./tarvex.cfg";
constexpr const char* kDefaultPidPath = "./tarvex.pid";

// Loads the configuration at path; is_reread is 1 for every load after the
// first. Loads are serialised. 0 = success, 1 = failure.
int load_configuration(const std::string& path, int is_reread);

// Path of the configuration file that re-reads use (SWITCH may change it).
std::string config_path();
void set_config_path(const std::string& path);

// Whether the rsa module was bound at start.
bool rsa_loaded();

}  // namespace tarvex
