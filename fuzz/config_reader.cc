// The configuration reader on a set of files: the input is cut at each 0x1e
// byte into the files "a" (read first), "b", "c" and "d" of the scratch
// folder, which include each other by those names; a missing file is one the
// input did not give.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "daemon/config/reader.h"
#include "daemon/log/log.h"
#include "fuzz/check.h"
#include "fuzz/sandbox.h"

namespace {

constexpr char kSeparator = '\x1e';
constexpr const char* kNames[] = {"a", "b", "c", "d"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::log_set_main_file("/dev/null");  // messages are made, and go nowhere
  tarvex::log_set_threshold(10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const char* name : kNames) {
    if (rest.data() == nullptr) {
      std::filesystem::remove(scratch_path(name));
      continue;
    }
    const size_t cut = rest.find(kSeparator);
    std::ofstream(scratch_path(name), std::ios::binary | std::ios::trunc) << rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  // A reading leaves nothing behind that changes the next one.
  Confined confined;
  const bool first = tarvex::read_configuration("a") != nullptr;
  const bool second = tarvex::read_configuration("a") != nullptr;
  FUZZ_CHECK(first == second);
  return 0;
}
