// Termination, hang-up and log-reopen signals, taken by one thread with sigwait so that the
// clean-up runs in an ordinary thread context instead of a signal handler.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/platform/system.h"
#include "daemon/platform/thread.h"

#ifdef TARVEX_COVERAGE
extern "C" void __gcov_dump();
#endif

namespace tarvex::platform {

namespace {

// A coverage build writes its counts here: the exits below skip the exit
// handlers that would write them.
void write_coverage() {
#ifdef TARVEX_COVERAGE
  __gcov_dump();
#endif
}

sigset_t process_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

int block_process_signals() {
  sigset_t set = process_signals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return rc;
  // A peer that went away must show as EPIPE on the send, not end the
  // process; nor must a write beyond the file-size limit (EFBIG), which
  // fails that one write (a configuration upload, say) and is logged.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return errno;
  return signal(SIGXFSZ, SIG_IGN) == SIG_ERR ? errno : 0;
}

int start_signal_thread(SignalActions actions) {
  auto body = [actions = std::move(actions)] {
    const sigset_t set = process_signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (actions.hangup) actions.hangup();
      } else if (sig == SIGUSR1) {
        if (actions.reopen_logs) actions.reopen_logs();
      } else if (actions.terminate) {
        actions.terminate(sig);
      }
    }
  };
  return start_thread(std::move(body), false, nullptr);
}

int kill_process(int pid) { return kill(pid, SIGTERM) == 0 ? 0 : errno; }

std::string error_text(int error) {
  char buf[256];
  // The GNU form returns the text, which may or may not be in buf.
  return strerror_r(error, buf, sizeof buf);
}

bool process_exists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

int own_pid() { return static_cast<int>(getpid()); }

void exit_now(int code) {
  write_coverage();
  _exit(code);
}

void exit_by_signal(int sig) {
  write_coverage();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Where the default action cannot be restored the exit code still tells.
  if (signal(sig, SIG_DFL) != SIG_ERR && pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0)
    raise(sig);
  _exit(128 + sig);
}

}  // namespace tarvex::platform
