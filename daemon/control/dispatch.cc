// Which command a text is, and what each one does and answers.
#include <cstdio>
#include <cstring>

#include "daemon/config/values.h"
#include "daemon/control/commands.h"
#include "daemon/log/log.h"

namespace tarvex {

namespace {

constexpr const char* kComplete = "-201 Operation Complete";

// Answers go into the same buffer that held the command, so the command text is gone after this
// call and text must not point into buf. The length comes from what snprintf kept, plus the ending
// zero, so it also fits a cut answer.
void reply(char* buf, int* reply_len, const char* text) {
  std::snprintf(buf, kCommandBufferSize, "%s", text);
  *reply_len = static_cast<int>(std::strlen(buf)) + 1;
}

CommandAction kill_command(int32_t id, char* buf, int* reply_len) {
  if (id <= 0 || !kill_client_by_id(id)) {
    char text[64];
    std::snprintf(text, sizeof text, "-501 Can't find client with id %d", id);
    reply(buf, reply_len, text);
    return CommandAction::kNext;
  }
  reply(buf, reply_len, kComplete);
  return CommandAction::kNext;
}

CommandAction switch_command(CommandContext& ctx, const CommandForm& form, char* buf,
                             int* reply_len) {
  if (form.file.empty() || form.file.size() > kMaxSwitchName) {
    log_message(kLogConfig, &ctx.conn.peer, "Error switching command '%s'\n", buf);
    reply(buf, reply_len, "-505 Error switching to new config");
    return CommandAction::kNext;
  }
  log_message(kLogEvent, &ctx.conn.peer, "Switching to new config file '%s'\n", form.file.c_str());
  if (reread_by_command(ctx, form.file, buf, reply_len) == RereadResult::kLoaded) {
    ctx.hooks.set_config_path(form.file);
    return CommandAction::kNext;
  }
  const RereadResult again = reread_by_command(ctx, ctx.hooks.config_path(), buf, reply_len);
  reply(buf, reply_len, "-505 Error switching to new config");
  return action_after(ctx, again);
}

CommandAction sendconfig_command(CommandContext& ctx, char* buf, int* reply_len) {
  log_message(kLogEvent, &ctx.conn.peer, "Received config receive request\n");
  std::string temp;
  const UploadResult upload = receive_config(ctx, &temp);
  if (upload != UploadResult::kReceived) {
    reply(buf, reply_len, "-504 Error receiving config");
    // Once data flows, the rest of a failed upload must never be read as
    // commands: the connection ends after the reply.
    return upload == UploadResult::kCut ? CommandAction::kClose : CommandAction::kNext;
  }
  const std::string path = ctx.hooks.config_path();
  if (reread_by_command(ctx, temp, buf, reply_len) != RereadResult::kLoaded) {
    std::remove(temp.c_str());
    const RereadResult again = reread_by_command(ctx, path, buf, reply_len);
    reply(buf, reply_len, "-504 Error receiving config");
    return action_after(ctx, again);
  }
  if (install_config(temp, path) != 0) {
    log_message(kLogConfig, &ctx.conn.peer, "Cant rename %s -> %s\n", temp.c_str(), path.c_str());
    reply(buf, reply_len, "-504 Error receiving config");
    ctx.exit_code = 1;
    return CommandAction::kShutdown;
  }
  reply(buf, reply_len, kComplete);
  return CommandAction::kNext;
}

}  // namespace

CommandForm classify_command(std::string_view text) {
  CommandForm f;
  static constexpr std::pair<std::string_view, CommandForm::Kind> kExact[] = {
      {"LIST", CommandForm::kList},
      {"REREAD", CommandForm::kReread},
      {"SENDCONFIG", CommandForm::kSendConfig},
      {"SHOWCONFIG", CommandForm::kShowConfig},
      {"SHUTDOWN", CommandForm::kShutdown},
      {"QUIT", CommandForm::kQuit},
      {"STATUS", CommandForm::kStatus},
  };
  for (const auto& [word, kind] : kExact) {
    if (text == word) {
      f.kind = kind;
      return f;
    }
  }
  if (text.starts_with("KILL ")) {
    f.kind = CommandForm::kKill;
    f.id = parse_number(text.substr(5));  // as atoi reads it, clamped to 32 bits
  } else if (text.starts_with("SWITCH ")) {
    f.kind = CommandForm::kSwitch;
    std::string_view rest = text.substr(7);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    f.file = std::string(rest);
  }
  return f;
}

RereadResult reread_by_command(CommandContext& ctx, const std::string& path, char* buf,
                               int* reply_len) {
  log_message(kLogAlways, &ctx.conn.peer, "Reading config from %s\n", path.c_str());
  const RereadResult result = ctx.hooks.reread(path);
  if (result == RereadResult::kLoaded) {
    log_message(kLogCheck, &ctx.conn.peer, "Rereading config file successfull\n");
    reply(buf, reply_len, kComplete);
    return result;
  }
  log_message(kLogProcess, &ctx.conn.peer, "%s",
              result == RereadResult::kKept ? kRereadKeptText
                                            : "Rereading config file failed, Bailing out\n");
  reply(buf, reply_len, "-502 Error rereading config");
  return result;
}

CommandAction action_after(CommandContext& ctx, RereadResult result) {
  if (result != RereadResult::kEnds) return CommandAction::kNext;
  ctx.exit_code = 1;
  return CommandAction::kShutdown;
}

CommandAction control_dispatch(CommandContext& ctx, char* buf, int* reply_len) {
  log_message(kLogEvent, &ctx.conn.peer, "Remote command '%s'\n", buf);
  const CommandForm form = classify_command(buf);
  switch (form.kind) {
    case CommandForm::kList:
      list_clients(ctx);
      reply(buf, reply_len, kComplete);
      return CommandAction::kNext;
    case CommandForm::kKill:
      return kill_command(form.id, buf, reply_len);
    case CommandForm::kReread:
      log_message(kLogEvent, &ctx.conn.peer, "Received config reread request\n");
      return action_after(ctx, reread_by_command(ctx, ctx.hooks.config_path(), buf, reply_len));
    case CommandForm::kSwitch:
      return switch_command(ctx, form, buf, reply_len);
    case CommandForm::kSendConfig:
      return sendconfig_command(ctx, buf, reply_len);
    case CommandForm::kShowConfig:
      reply(buf, reply_len, send_config(ctx) == 0 ? kComplete : "-503 Error sending config");
      return CommandAction::kNext;
    case CommandForm::kShutdown:
      ctx.exit_code = 0;
      reply(buf, reply_len, "-202 See You later...");
      return CommandAction::kShutdown;
    case CommandForm::kQuit:
      reply(buf, reply_len, "-299 Closing connection by request");
      return CommandAction::kClose;
    case CommandForm::kStatus:
      send_status(ctx);
      reply(buf, reply_len, kComplete);
      return CommandAction::kNext;
    case CommandForm::kUnknown:
      break;
  }
  log_message(kLogConfig, &ctx.conn.peer, "unknown command '%s'\n", buf);
  reply(buf, reply_len, "-599 Unknown command. Quit Connection");
  return CommandAction::kClose;
}

}  // namespace tarvex
