// The server list file and the choice of daemons.
#include "tools/tarvexctl/servers.h"

#include <fstream>
#include <sstream>

#include "tools/tarvexctl/connection.h"

namespace tarvexctl {

namespace {

// One line of the server list: host:port, then optionally the key file,
// the login and the password file, "-" for the general setting.
struct ListedServer {
  std::string server;
  std::string keyfile;
  std::string login;
  std::string passwordfile;
  int line = 0;
};

std::string given(const std::string& field) { return field == "-" ? "" : field; }

std::vector<ListedServer> read_server_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Failure(kExitUsage, "cannot read the server list " + path);
  std::vector<ListedServer> servers;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
    std::istringstream words(text);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w.size() > 4)
      throw Failure(kExitUsage, where + "expected 'host:port [keyfile [login [passwordfile]]]'");
    w.resize(4);
    try {
      check_server(w[0]);
    } catch (const Failure& f) {
      throw Failure(kExitUsage, where + f.what());
    }
    for (const ListedServer& s : servers) {
      if (s.server == w[0])
        throw Failure(kExitUsage,
                      where + w[0] + " is listed already on line " + std::to_string(s.line));
    }
    servers.push_back({w[0], given(w[1]), given(w[2]), given(w[3]), number});
  }
  if (servers.empty()) throw Failure(kExitUsage, "the server list " + path + " names no daemon");
  return servers;
}

// The items of a -s value or a server setting, each checked.
std::vector<std::string> split_servers(const std::string& value) {
  std::vector<std::string> items;
  size_t from = 0;
  for (;;) {
    const size_t comma = value.find(',', from);
    items.push_back(value.substr(from, comma == std::string::npos ? comma : comma - from));
    if (items.back().empty())
      throw Failure(kExitUsage, "an empty item in the servers '" + value + "'");
    check_server(items.back());
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

Settings settings_for(const Settings& general, const std::string& server,
                      const std::vector<ListedServer>& list) {
  Settings s = general;
  s.server = server;
  for (const ListedServer& l : list) {
    if (l.server != server) continue;
    if (!l.keyfile.empty()) s.keyfile = l.keyfile;
    if (!l.login.empty()) s.login = l.login;
    if (!l.passwordfile.empty()) s.passwordfile = l.passwordfile;
    break;
  }
  return s;
}

}  // namespace

Daemons choose_daemons(const Settings& general, const ServerChoice& choice) {
  const std::vector<ListedServer> list = general.serverlist.empty()
                                             ? std::vector<ListedServer>{}
                                             : read_server_list(general.serverlist);
  Daemons d;
  // The command line's choice first; the settings file's server only when
  // the command line gives no list either.
  const bool by_server = choice.server_option || (!choice.list_option && !general.server.empty());
  if (by_server) {
    const std::vector<std::string> servers = split_servers(general.server);
    for (const std::string& s : servers) d.each.push_back(settings_for(general, s, list));
    d.many = servers.size() > 1;
    return d;
  }
  if (list.empty()) {
    check_server(general.server);  // says that none is given
  }
  for (const ListedServer& l : list) d.each.push_back(settings_for(general, l.server, list));
  d.many = true;
  return d;
}

}  // namespace tarvexctl
