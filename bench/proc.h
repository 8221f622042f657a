// CPU time of a server and all its descendants (servers that fork workers
// count as a whole), read from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct ProcTimes {
  int ppid = 0;
  long long ticks = 0;  // own user + system time, plus that of reaped children
};

inline bool read_proc_times(int pid, ProcTimes* out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return false;
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> field;
  std::string w;
  while (in >> w && field.size() < 20) field.push_back(w);
  // Fields after the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
  if (field.size() < 15) return false;
  out->ppid = std::atoi(field[1].c_str());
  out->ticks = 0;
  for (int i = 11; i <= 14; ++i) out->ticks += std::atoll(field[i].c_str());
  return true;
}

// Seconds of CPU used so far by root and its descendants; -1 when root is gone.
inline double tree_cpu_seconds(int root) {
  std::map<int, ProcTimes> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      ProcTimes t;
      if (pid > 0 && read_proc_times(pid, &t)) all[pid] = t;
    }
    closedir(d);
  }
  if (!all.count(root)) return -1;
  std::multimap<int, int> kids;
  for (auto& [pid, t] : all) kids.emplace(t.ppid, pid);
  long long ticks = 0;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    ticks += all[p].ticks;
    auto [b, e] = kids.equal_range(p);
    for (auto it = b; it != e; ++it) todo.push_back(it->second);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
