// The command line and the small sender of -k and -r.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/frame/frame_state.h"
#include "daemon/frame/process.h"
#include "daemon/platform/event.h"
#include "daemon/platform/files.h"
#include "daemon/platform/system.h"

namespace tarvex {

namespace {

void print_usage(const char* self) {
  std::printf("You are trying to use <Tarvex by quorr>\n");
  std::printf("Command line options : %s <config file name>\n", self);
  std::printf("      To kill tarvex : %s -k pid\n", self);
  std::printf("    To reread config : %s -r pid\n", self);
  std::printf("Default config file is ./tarvex.cfg\n");
}

// A pid file holding a decimal pid, or the pid itself; -1 when the file holds
// none. A FIFO or a device holds no pid, and opening it never waits.
int pid_from_argument(const char* arg) {
  platform::RegularFile f;
  const platform::OpenResult opened = platform::open_regular_file(arg, &f);
  if (opened == platform::OpenResult::kCannotOpen) return std::atoi(arg);
  int pid = -1;
  if (opened == platform::OpenResult::kOpened && std::fscanf(f.file.get(), "%d", &pid) != 1)
    pid = -1;
  return pid;
}

// Said instead of signalling a pid that a stale pid file or a left-over
// semaphore names; the exit code.
int not_a_daemon(int pid) {
  std::printf("Process %d is not a running tarvex daemon (it holds no %s), not signalled\n", pid,
              platform::reread_event_name(pid).c_str());
  return 1;
}

int send_reread(int pid) {
  std::string name = platform::reread_event_name(pid);
  int rc = 0;
  std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::open(name, &rc);
  if (!event) {
    std::printf("Failed to send reread signal: Cant open sem %s : %d\n", name.c_str(), rc);
    std::printf("%s\n", platform::error_text(rc).c_str());
    return rc;
  }
  // The semaphore of a daemon ended by SIGKILL outlives it, and its pid may
  // since run something else: a post there would re-read nothing.
  if (!platform::holds_reread_event(pid)) return not_a_daemon(pid);
  rc = event->post();
  if (rc != 0) {
    std::printf("Failed to send reread signal: Post error %d\n", rc);
    std::printf("%s\n", platform::error_text(rc).c_str());
  }
  return rc;
}

}  // namespace

int signal_running_daemon(const char* arg, bool kill) {
  int pid = pid_from_argument(arg);
  if (pid <= 0) {
    std::printf("Failed to get pid\n");
    return 1;
  }
  std::printf("PID : %d\n", pid);
  if (!kill) return send_reread(pid);
  // A stale pid file must not end a stranger that got the pid since. A pid
  // that runs nothing at all gets the kill's own answer.
  if (platform::process_exists(pid) && !platform::holds_reread_event(pid)) return not_a_daemon(pid);
  int rc = platform::kill_process(pid);
  if (rc != 0) {
    std::printf("Failed to kill tarvex with pid %d : %d\n", pid, rc);
    std::printf("%s\n", platform::error_text(rc).c_str());
  }
  return rc;
}

int run_program(int argc, char** argv) {
  std::printf("Tarvex %s by quorr\n", TARVEX_VERSION);
  const char* self = argc > 0 ? argv[0] : "tarvex";
  std::string path = kDefaultConfigPath;
  if (argc > 1) {
    const char* first = argv[1];
    if (!std::strcmp(first, "-?") || !std::strcmp(first, "-h") || !std::strcmp(first, "-help") ||
        !std::strcmp(first, "--help")) {
      print_usage(self);
      return 1;
    }
    if (!std::strcmp(first, "--version")) return 0;  // the banner is the version
    if (!std::strcmp(first, "-k") || !std::strcmp(first, "-r")) {
      if (argc != 3) {
        print_usage(self);
        return 1;
      }
      int rc = signal_running_daemon(argv[2], first[1] == 'k');
      std::fflush(stdout);
      return rc;
    }
    path = first;
  }
  std::fflush(stdout);
  return frame::run_daemon(path);
}

}  // namespace tarvex
