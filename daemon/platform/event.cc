// The re-read event as a POSIX named semaphore.
#include "daemon/platform/event.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "daemon/platform/system.h"

namespace tarvex::platform {

namespace {

// What resetting an event that was not posted reports (OS/2 ERROR_ALREADY_RESET).
constexpr int kAlreadyReset = 300;

}  // namespace

std::string reread_event_name(int pid) { return "/tarvex.R" + std::to_string(pid); }

namespace {

// glibc keeps a named semaphore "/x" as the file /dev/shm/sem.x, mapped into
// every process that has it open.
constexpr const char* kSemDir = "/dev/shm";
constexpr const char* kEventFilePrefix = "sem.tarvex.R";

std::string event_file(int pid) {
  return std::string(kSemDir) + "/" + kEventFilePrefix + std::to_string(pid);
}

}  // namespace

bool holds_reread_event(int pid) {
  if (pid <= 0) return false;
  struct stat event {};
  if (stat(event_file(pid).c_str(), &event) != 0) return false;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return process_exists(pid);
  // The creator maps the file under a temporary name that it renames, so
  // the mapping is found by its device and inode, not by its name.
  char dev[32];
  std::snprintf(dev, sizeof dev, "%02x:%02x", major(event.st_dev), minor(event.st_dev));
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, line_dev;
    unsigned long long inode = 0;
    if (fields >> range >> perms >> offset >> line_dev >> inode && line_dev == dev &&
        inode == event.st_ino)
      return true;
  }
  return false;
}

void remove_stale_reread_events(std::vector<std::string>* removed) {
  DIR* dir = opendir(kSemDir);
  if (!dir) return;
  const size_t prefix = std::strlen(kEventFilePrefix);
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix || name.compare(0, prefix, kEventFilePrefix) != 0) continue;
    const std::string digits = name.substr(prefix);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(digits);
    if (pid == getpid() || holds_reread_event(pid)) continue;
    const std::string event = reread_event_name(pid);
    if (sem_unlink(event.c_str()) == 0) removed->push_back(event);
  }
  closedir(dir);
}

NamedEvent::NamedEvent(sem_t* sem, std::string name, bool owner)
    : sem_(sem), name_(std::move(name)), owner_(owner) {}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name, int* rc) {
  sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (s == SEM_FAILED && errno == EEXIST) {
    // The name carries our own pid, so whoever left it behind is gone.
    sem_unlink(name.c_str());
    s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  }
  if (s == SEM_FAILED) {
    *rc = errno;
    return nullptr;
  }
  *rc = 0;
  return std::unique_ptr<NamedEvent>(new NamedEvent(s, name, true));
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, int* rc) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) {
    *rc = errno;
    return nullptr;
  }
  *rc = 0;
  return std::unique_ptr<NamedEvent>(new NamedEvent(s, name, false));
}

NamedEvent::~NamedEvent() {
  sem_close(sem_);
  if (owner_) unlink();
}

int NamedEvent::post() { return sem_post(sem_) == 0 ? 0 : errno; }

int NamedEvent::reset() {
  bool any = false;
  while (sem_trywait(sem_) == 0) any = true;
  return any ? 0 : kAlreadyReset;
}

int NamedEvent::wait() {
  while (sem_wait(sem_) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int NamedEvent::wait_for(int timeout_ms) {
  if (timeout_ms < 0) return wait();
  // sem_timedwait takes an absolute CLOCK_REALTIME deadline, so an
  // interrupted wait resumes with whatever time is left.
  timespec deadline{};
  if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return errno;
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(sem_, &deadline) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void NamedEvent::unlink() {
  if (owner_) {
    sem_unlink(name_.c_str());
    owner_ = false;
  }
}

}  // namespace tarvex::platform
