// A command text as the daemon reads and answers it, by the table of
// commands (with this daemon's own STATUS): its form (exact words, the "KILL " and "SWITCH "
// prefixes, case counting), the number behind KILL as atoi reads it, the file name behind SWITCH,
// and for each the reply, its length, the action and which files are re-read. The process frame is
// played by stand-ins: re-reads give what the input chooses, and no client runs, so every KILL
// finds none. The connection has no keys, so nothing reaches a client: a SHOWCONFIG fails and an
// upload is cut at its start.
//
// Input: one byte choosing what a re-read gives (bits 0-1 for the file in
// force, bits 2-3 for any other: loaded, kept, the daemon ends; 3 = loaded),
// then the decoded command (read up to its zero byte, as the daemon does).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/control/commands.h"
#include "daemon/log/log.h"
#include "fuzz/check.h"
#include "fuzz/exchange.h"
#include "fuzz/sandbox.h"

namespace {

using tarvex::CommandAction;
using tarvex::CommandForm;
using tarvex::RereadResult;

RereadResult result_of(unsigned bits) {
  switch (bits & 3) {
    case 1:
      return RereadResult::kKept;
    case 2:
      return RereadResult::kEnds;
    default:
      return RereadResult::kLoaded;
  }
}

// The number behind "KILL " as the C library reads it, held to 32 bits.
int32_t reference_id(const char* text) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

struct Expected {
  std::string reply;
  CommandAction action = CommandAction::kNext;
  int exit_code = 0;
  std::vector<std::string> rereads;
};

Expected expect(std::string_view text, const std::string& config, RereadResult current,
                RereadResult other) {
  auto result = [&](const std::string& path) { return path == config ? current : other; };
  auto ends = [](RereadResult r) {
    return r == RereadResult::kEnds ? CommandAction::kShutdown : CommandAction::kNext;
  };
  Expected e;
  if (text == "LIST" || text == "STATUS") {
    e.reply = "-201 Operation Complete";
  } else if (text == "REREAD") {
    e.rereads = {config};
    e.reply = result(config) == RereadResult::kLoaded ? "-201 Operation Complete"
                                                      : "-502 Error rereading config";
    e.action = ends(result(config));
  } else if (text == "SENDCONFIG") {
    // The temporary file is made, but the start message cannot go out.
    e.reply = "-504 Error receiving config";
    e.action = CommandAction::kClose;
  } else if (text == "SHOWCONFIG") {
    e.reply = "-503 Error sending config";
  } else if (text == "SHUTDOWN") {
    e.reply = "-202 See You later...";
    e.action = CommandAction::kShutdown;
  } else if (text == "QUIT") {
    e.reply = "-299 Closing connection by request";
    e.action = CommandAction::kClose;
  } else if (text.starts_with("KILL ")) {
    const std::string rest(text.substr(5));
    e.reply = "-501 Can't find client with id " + std::to_string(reference_id(rest.c_str()));
  } else if (text.starts_with("SWITCH ")) {
    std::string_view name = text.substr(7);
    name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
    e.reply = "-505 Error switching to new config";
    if (!name.empty() && name.size() <= tarvex::kMaxSwitchName) {
      e.rereads = {std::string(name)};
      if (result(e.rereads[0]) == RereadResult::kLoaded) {
        e.reply = "-201 Operation Complete";
      } else {
        e.rereads.push_back(config);
        e.action = ends(result(config));
      }
    }
  } else {
    e.reply = "-599 Unknown command. Quit Connection";
    e.action = CommandAction::kClose;
  }
  // Every end of the daemon but SHUTDOWN is a failed load.
  if (e.action == CommandAction::kShutdown && text != "SHUTDOWN") e.exit_code = 1;
  return e;
}

std::vector<std::string> scratch_files() {
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(scratch_folder()))
    names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_log();
  std::ofstream(scratch_path("tarvex.cfg")) << "[Global]\ntimeout 5\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > tarvex::kCommandBufferSize) return 0;  // no frame holds more
  const RereadResult current = result_of(data[0]);
  const RereadResult other = result_of(data[0] >> 2);
  std::string config = scratch_path("tarvex.cfg");

  // The command buffer as the session hands it over: the text, a zero byte.
  char buf[tarvex::kCommandBufferSize];
  std::memcpy(buf, data + 1, size - 1);
  buf[size - 1] = 0;
  const std::string text(buf);
  const Expected want = expect(text, config, current, other);

  std::vector<std::string> rereads;
  std::string switched;
  tarvex::ControlHooks hooks;
  hooks.reread = [&](const std::string& path) {
    rereads.push_back(path);
    return path == config ? current : other;
  };
  hooks.config_path = [&] { return config; };
  hooks.set_config_path = [&](const std::string& path) { switched = path; };
  hooks.end_process = [](int) { std::abort(); };
  hooks.control_enabled = [] { return true; };
  tarvex::ControlConnection conn;
  tarvex::CommandContext ctx{conn, hooks};

  std::filesystem::resize_file(scratch_path("log"), 0);
  const std::vector<std::string> files_before = scratch_files();
  int reply_len = tarvex::kCommandBufferSize;
  CommandAction action = CommandAction::kNext;
  {
    Confined confined;
    action = tarvex::control_dispatch(ctx, buf, &reply_len);
  }
  FUZZ_CHECK(reply_len >= 1 && reply_len <= tarvex::kCommandBufferSize);
  FUZZ_CHECK(std::memchr(buf, 0, static_cast<size_t>(reply_len)) == buf + reply_len - 1);
  if (std::string_view(buf) != want.reply)
    std::fprintf(stderr, "reply '%s', expected '%s'\n", buf, want.reply.c_str());
  FUZZ_CHECK(std::string_view(buf) == want.reply);
  FUZZ_CHECK(action == want.action);
  if (action == CommandAction::kShutdown) FUZZ_CHECK(ctx.exit_code == want.exit_code);
  FUZZ_CHECK(rereads == want.rereads);
  // Only a SWITCH whose file loaded changes the file in force.
  FUZZ_CHECK(switched ==
             (want.reply == "-201 Operation Complete" && !want.rereads.empty() && text != "REREAD"
                  ? want.rereads[0]
                  : ""));
  // A refused upload leaves no file behind.
  FUZZ_CHECK(scratch_files() == files_before);
  return 0;
}
