// bench-load: the load generator of the benchmark. One measurement per run,
// one result line on standard output; see docs/benchmark.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/hold.h"
#include "bench/options.h"
#include "bench/sessions.h"
#include "bench/tput.h"
#include "bench/udp.h"

namespace {

const char kUsage[] =
    "usage: bench-load MODE [options]\n"
    "  modes: tput | sessions | hold | udp | serve\n"
    "  --proxy HOST:PORT   relay through this SOCKS5 server (default: direct)\n"
    "  --login USER:PASS   log in to the SOCKS5 server with a user name and password\n"
    "  --forward HOST:PORT relay through this port forwarder, which leads to the\n"
    "                      mux port (TCP) and to the UDP echo port (UDP)\n"
    "  --mux-port P        listen there for forwarded connections (SO_REUSEPORT)\n"
    "  --udp-port P        the UDP echo's port on 127.0.0.2 (SO_REUSEPORT)\n"
    "  --streams N         tput: parallel streams (1)\n"
    "  --dir up|down       tput: towards the sink or from the source (up)\n"
    "  --conc N            sessions: sessions in flight (1)\n"
    "  --secs S            measured seconds (2)\n"
    "  --warm S            seconds of load before measuring (0.5)\n"
    "  --window N          udp: datagrams in flight (32)\n"
    "  --cpu-pid PID       tput: report the CPU time of PID and its descendants\n"
    "  --counts A,B,...    hold: connection counts to stop at (1000)\n"
    "  --threads N         load threads at most (8)\n"
    "  --family 4|6        tput, sessions: destinations on 127.0.0.1 or ::1 (4)\n";

// Splits at commas: "100,500" gives {100, 500}, and a trailing comma adds nothing because the loop
// then stands at the terminator. run_hold sizes its table by the last count and opens each step
// from where the previous one ended, so the counts have to ascend.
std::vector<int> parse_counts(const char* s) {
  std::vector<int> v;
  for (const char* p = s; *p;) {
    v.push_back(std::atoi(p));
    const char* c = std::strchr(p, ',');
    if (!c) break;
    p = c + 1;
  }
  return v;
}

enum class Taken { kYes, kBadValue, kNotMine };

// --proxy, --forward and --login.
Taken take_path_option(std::string_view k, const char* v, bench::Path* path) {
  if (k == "--proxy") {
    if (std::string_view(v) == "direct") return Taken::kYes;
    path->proxy = bench::parse_endpoint(v);
    return path->proxy ? Taken::kYes : Taken::kBadValue;
  }
  if (k == "--forward") {
    path->forwarder = bench::parse_endpoint(v);
    return path->forwarder ? Taken::kYes : Taken::kBadValue;
  }
  if (k != "--login") return Taken::kNotMine;
  std::string_view l = v;
  auto colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 255 || l.size() - colon > 256)
    return Taken::kBadValue;
  path->user = l.substr(0, colon);
  path->pass = l.substr(colon + 1);
  return Taken::kYes;
}

// The run's numbers and choices; false when k is none of them.
bool take_run_option(std::string_view k, const char* v, bench::Options* o) {
  if (k == "--mux-port") {
    o->mux_port = static_cast<uint16_t>(std::atoi(v));
  } else if (k == "--udp-port") {
    o->udp_port = static_cast<uint16_t>(std::atoi(v));
  } else if (k == "--streams") {
    o->streams = std::atoi(v);
  } else if (k == "--dir") {
    o->upload = std::string_view(v) != "down";
  } else if (k == "--conc") {
    o->concurrency = std::atoi(v);
  } else if (k == "--secs") {
    o->secs = std::atof(v);
  } else if (k == "--warm") {
    o->warm = std::atof(v);
  } else if (k == "--window") {
    o->window = std::atoi(v);
  } else if (k == "--cpu-pid") {
    o->cpu_pid = std::atoi(v);
  } else if (k == "--counts") {
    o->counts = parse_counts(v);
  } else if (k == "--threads") {
    o->threads = std::atoi(v);
  } else if (k == "--family") {
    o->v6 = std::string_view(v) == "6";
    return o->v6 || std::string_view(v) == "4";
  } else {
    return false;
  }
  return true;
}

bool parse(int argc, char** argv, bench::Options* o) {
  for (int i = 2; i < argc; ++i) {
    std::string_view k = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    const Taken taken = take_path_option(k, v, &o->path);
    if (taken == Taken::kBadValue) return false;
    if (taken == Taken::kNotMine && !take_run_option(k, v, o)) return false;
  }
  if (o->path.proxy && o->path.forwarder) return false;
  if (o->path.forwarder && o->mux_port == 0) return false;
  return o->streams > 0 && o->concurrency > 0 && o->secs > 0 && o->window > 0 && o->threads > 0;
}

// Runs the destinations alone, for trying a relay by hand.
int serve(const bench::Options& o) {
  bench::Targets t(4, o.mux_port, o.udp_port);
  std::printf("echo 127.0.0.1:%u sink 127.0.0.1:%u source 127.0.0.1:%u udp-echo 127.0.0.2:%u",
              t.echo(0).port, t.sink().port, t.source().port, t.udp().port);
  if (o.mux_port) std::printf(" mux 127.0.0.1:%u", o.mux_port);
  std::printf("\n");
  std::printf("end with a line or end of input\n");
  // When standard output is a pipe, the ports would otherwise stay in the buffer while fgets
  // blocks.
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;  // end of input
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Makes a write to a closed pipe return an error instead of ending the process; the child that
  // EchoChild forks inherits this for its plain write of the ports.
  std::signal(SIGPIPE, SIG_IGN);
  bench::Options o;
  if (argc < 2 || !parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::string_view mode = argv[1];
  if (mode == "tput") return bench::run_tput(o);
  if (mode == "sessions") return bench::run_sessions(o);
  if (mode == "hold") return bench::run_hold(o);
  if (mode == "udp") return bench::run_udp(o);
  if (mode == "serve") return serve(o);
  std::fputs(kUsage, stderr);
  return 1;
}
