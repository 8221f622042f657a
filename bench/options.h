// Command-line options shared by the measurements, and the one-line result
// format the driver script reads ("ok key=value ..." or "fail reason=...").
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bench/net.h"

namespace bench {

struct Options {
  Path path;                      // --proxy / --forward HOST:PORT, --login USER:PASS
  uint16_t mux_port = 0;          // --mux-port: where forwarders lead (0: none)
  uint16_t udp_port = 0;          // --udp-port: the UDP echo's port (0: a free one)
  int streams = 1;                // --streams
  bool upload = true;             // --dir up|down
  int concurrency = 1;            // --conc
  double secs = 2.0;              // --secs: measured window
  double warm = 0.5;              // --warm: load before the window opens
  int window = 32;                // --window: UDP datagrams in flight
  int cpu_pid = 0;                // --cpu-pid: server whose CPU time is read
  std::vector<int> counts{1000};  // --counts: held connections per step
  int threads = 8;                // --threads: load threads at most
  bool v6 = false;                // --family 6: the TCP destinations on ::1
};

inline int fail(const std::string& why) {
  std::printf("fail reason=\"%s\"\n", why.c_str());
  std::fflush(stdout);
  return 2;
}

}  // namespace bench
