// The commands of a logged-in control connection.
//
// Made in dispatch.cc (the words and the dispatch), clients.cc (LIST and
// KILL), status.cc (STATUS) and transfer.cc (SHOWCONFIG and SENDCONFIG).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/control/channel.h"
#include "daemon/control/control.h"

namespace tarvex {

// What a command leaves for the command loop.
enum class CommandAction : uint8_t {
  kNext,      // the next command
  kClose,     // the connection ends
  kShutdown,  // the process ends, with the context's exit code
};

// What a command may reach: its connection, the frame's callbacks, and the
// exit code the process ends with after kShutdown (1 when it ends because a
// configuration did not load).
struct CommandContext {
  ControlConnection& conn;
  const ControlHooks& hooks;
  int exit_code = 0;
};

// A command text read into its form (exact words, "KILL " and "SWITCH "
// prefixes, case counting).
struct CommandForm {
  enum Kind {
    kList,
    kKill,
    kReread,
    kSwitch,
    kSendConfig,
    kShowConfig,
    kShutdown,
    kQuit,
    kStatus,
    kUnknown
  } kind = kUnknown;
  int32_t id = 0;    // KILL: the number as atoi reads it, no digits = 0
  std::string file;  // SWITCH: the rest behind the blanks and tabs
};
CommandForm classify_command(std::string_view text);

// The longest SWITCH file name kept (the name buffer holds 260 characters).
constexpr size_t kMaxSwitchName = 259;

// Carries out the zero-terminated command in buf, writes the reply text into
// buf and its length (text + zero byte) into *reply_len; returns the action.
CommandAction control_dispatch(CommandContext& ctx, char* buf, int* reply_len);
// Loads path as a re-read; the reply into buf. What it left decides the
// action (action_after), not whether the file was loaded.
RereadResult reread_by_command(CommandContext& ctx, const std::string& path, char* buf,
                               int* reply_len);
// kShutdown after a re-read that ends the daemon (with exit code 1), else
// kNext.
CommandAction action_after(CommandContext& ctx, RereadResult result);

// Sends one LIST line per SOCKS client, then per mapper client.
void list_clients(CommandContext& ctx);
// Sends each line as one message without a zero byte, as LIST does; stops
// at a send that fails.
void send_lines(CommandContext& ctx, const std::vector<std::string>& lines);
// STATUS, this daemon's own command: one "key value" line per fact about the
// process and the configuration in force.
void send_status(CommandContext& ctx);
// Finds the client with that id (the SOCKS list first, then each running
// mapper's) and cancels its sockets while its list's lock is held; false
// when none has it.
bool kill_client_by_id(int32_t id);

// SHOWCONFIG: the configuration file in chunks; 0 when all was sent.
int send_config(CommandContext& ctx);
// SENDCONFIG: the upload into a new temporary file beside the configuration
// file; fills temp_name.
enum class UploadResult {
  kReceived,
  kNotStarted,  // no temporary file: refused before the client sent anything
  kCut,         // a failure once the client sends: what follows is no command
};
UploadResult receive_config(CommandContext& ctx, std::string* temp_name);
// Puts the uploaded file in the configuration file's place; 0 or 1.
int install_config(const std::string& temp_name, const std::string& config_path);
// The file an upload replaces: the configuration file, followed through
// symbolic links.
std::string install_target(const std::string& config_path);

}  // namespace tarvex
