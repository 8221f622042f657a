// STATUS: what an administrator needs to keep track of a daemon (which
// release, since when, which file it runs with, how busy it is), one
// "key value" line each, sent the way LIST sends its lines.
#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/control/commands.h"
#include "daemon/log/escape.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/files.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_registry.h"

namespace tarvex {

namespace {

// A proxyips list as it is written: addresses and address/prefix blocks.
std::optional<std::string> balancers_text(const std::list<AddressRange>& ranges) {
  if (ranges.empty()) return std::nullopt;
  std::string text;
  for (const AddressRange& r : ranges) {
    char dotted[16];
    if (!text.empty()) text += ' ';
    text += platform::ipv4_text(r.from, dotted);
    const uint32_t span = ntohl(r.to) - ntohl(r.from);
    if (span != 0) {
      text += '/';
      text += std::to_string(32 - std::bit_width(span));
    }
  }
  return text;
}

// The project's own settings that a configuration turns on, with the value
// each has when on. A new opt-in setting is one more row.
struct OptInSetting {
  const char* name;
  std::optional<std::string> (*when_on)(const Generation& g);
};

const OptInSetting kOptInSettings[] = {
    {"rereadfailure",
     [](const Generation& g) -> std::optional<std::string> {
       if (g.globals.rereadfailure == RereadFailure::kKeep) return "keep";
       return std::nullopt;
     }},
    {"keepmappers",
     [](const Generation& g) -> std::optional<std::string> {
       if (g.globals.keepmappers) return "on";
       return std::nullopt;
     }},
    {"keepalive",
     [](const Generation& g) -> std::optional<std::string> {
       if (g.globals.keepalive > 0) return std::to_string(g.globals.keepalive);
       return std::nullopt;
     }},
    {"parkidle",
     [](const Generation& g) -> std::optional<std::string> {
       if (g.globals.parkidle > 0) return std::to_string(g.globals.parkidle / 1000);
       return std::nullopt;
     }},
    {"proxyips", [](const Generation& g) { return balancers_text(g.globals.proxy_ranges); }},
    {"controlproxyips",
     [](const Generation& g) { return balancers_text(g.globals.controlproxy_ranges); }},
};

// A line is one message of at most a configuration chunk's size, the most
// the daemon sends in one message.
constexpr size_t kLongestLine = control::kConfigChunk;

std::string time_text(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(buf, n);
}

// A path written so that no byte of it can end its line, nor be taken for
// an escape that it is not.
std::string path_text(const std::string& path) {
  std::string backslashes;
  for (char c : path) {
    if (c == '\\') {
      backslashes += "\\x5c";
    } else {
      backslashes.push_back(c);
    }
  }
  return escape_controls(backslashes);
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  std::string full = std::filesystem::absolute(path, ec).string();
  return ec ? path : full;
}

size_t socks_clients() {
  ClientList& list = socks_client_list();
  platform::MutexLock lock(list.mutex);
  return list.entries.size();
}

size_t mapper_clients() {
  size_t n = 0;
  for_each_mapper_client([&](const MapperClientView&) { ++n; });
  return n;
}

std::vector<std::string> status_lines(const ControlHooks& hooks) {
  const auto g = current_generation();
  const std::string path = hooks.config_path();
  std::vector<std::string> lines;
  auto add = [&](const std::string& key, const std::string& value) {
    std::string line = key + " " + value;
    if (line.size() > kLongestLine - 1) line.resize(kLongestLine - 1);
    lines.push_back(line + "\n");
  };
  add("version", hooks.version);
  add("started", time_text(hooks.started_at));
  const auto up = std::chrono::steady_clock::now() - hooks.started_steady;
  add("uptime", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  add("config", path_text(absolute(path)));
  platform::FileFacts file;
  const bool seen = platform::file_facts(path, &file);
  add("config-size", seen ? std::to_string(file.size) : "-");
  add("config-modified",
      seen ? time_text(std::chrono::system_clock::from_time_t(file.modified)) : "-");
  add("config-loaded", time_text(g->loaded_at));
  add("socks-clients", std::to_string(socks_clients()));
  add("mapper-clients", std::to_string(mapper_clients()));
  for (const OptInSetting& s : kOptInSettings) {
    if (const auto value = s.when_on(*g)) add("setting", std::string(s.name) + " " + *value);
  }
  return lines;
}

}  // namespace

void send_status(CommandContext& ctx) {
  // Formed first and sent after, as LIST does: no list lock is held while a
  // slow reader is waited for.
  send_lines(ctx, status_lines(ctx.hooks));
}

}  // namespace tarvex
