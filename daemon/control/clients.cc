// LIST and the search behind KILL, over the SOCKS clients and the mappers'.
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/control/commands.h"
#include "daemon/log/escape.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/locks.h"
#include "daemon/session/client_registry.h"

namespace tarvex {

namespace {

// A user name is shown once its login passed, and written as the user log
// writes it (the quote escaped too): a client cannot put a name it never
// logged in with, nor a forged line or field, into an administrator's list.
std::string socks_line(const ClientListEntry& e) {
  const ClientRecord& r = *e.record;
  platform::MutexLock lock(r.state_mutex);
  char pair[kAddressPairSize];
  format_address_pair(r.client_addr, r.state.dest_addr, pair);
  const std::string name =
      r.state.logged_in && r.state.user_name ? escape_quoted(*r.state.user_name) : "-";
  // An escaped name of 255 bytes takes four times that; two IPv6 addresses
  // take the pair's whole buffer.
  std::vector<char> line(name.size() + kAddressPairSize + 32);
  std::snprintf(line.data(), line.size(), " %d : socks '%s' %s\n", e.thread_id, name.c_str(), pair);
  return line.data();
}

// A mapper client is listed from its registration on; until it has a
// destination, that shows as 0.0.0.0:0.
std::string mapper_line(const MapperClientView& v) {
  char pair[kAddressPairSize];
  format_address_pair(v.client_addr, v.mapper_dest_addr.value_or(platform::Endpoint{}), pair);
  char line[kAddressPairSize + 32];
  std::snprintf(line, sizeof line, " %d : %s map %s\n", v.id, v.tcp ? "tcp" : "udp", pair);
  return line;
}

}  // namespace

void list_clients(CommandContext& ctx) {
  // The lines are formed under the lists' locks and sent after them, so that
  // a control client that reads slowly never holds up the services.
  std::vector<std::string> lines;
  {
    ClientList& list = socks_client_list();
    platform::MutexLock lock(list.mutex);
    for (const ClientListEntry& e : list.entries) lines.push_back(socks_line(e));
  }
  for_each_mapper_client([&](const MapperClientView& v) { lines.push_back(mapper_line(v)); });
  send_lines(ctx, lines);
}

void send_lines(CommandContext& ctx, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (control_send(ctx.conn, reinterpret_cast<const uint8_t*>(l.data()),
                     static_cast<int>(l.size())) != 0) {
      return;
    }
  }
}

bool kill_client_by_id(int32_t id) {
  return cancel_client_with_id(socks_client_list(), id) || cancel_mapper_client(id);
}

}  // namespace tarvex
