// A configuration file as its transfer carries it, either way: the size and
// the first chunk, then chunks of the most a configuration message holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/control_protocol.h"

namespace fuzz {

inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::string> config_messages(const std::string& file) {
  namespace tc = tarvex::control;
  std::vector<std::string> out;
  std::string first(tc::kConfigSizeField, '\0');
  tc::put_config_size(static_cast<uint32_t>(file.size()), reinterpret_cast<uint8_t*>(first.data()));
  size_t at = std::min(file.size(), tc::kConfigChunk - tc::kConfigSizeField);
  out.push_back(first + file.substr(0, at));
  for (; at < file.size(); at += tc::kConfigChunk) out.push_back(file.substr(at, tc::kConfigChunk));
  return out;
}

}  // namespace fuzz
