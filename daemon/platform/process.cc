// Priority, temporary files, the executable's folder and shared objects.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "daemon/platform/system.h"

namespace tarvex::platform {

namespace {

thread_local std::string t_dl_error;

void note_dl_error() {
  const char* e = dlerror();
  t_dl_error = e ? e : "unknown loader error";
}

// Heaps of the allocator: enough that threads seldom wait for one another
// (small blocks come from each thread's own cache anyway), few enough that
// idle clients share their pages.
constexpr int kThreadHeaps = 4;

}  // namespace

void limit_thread_heaps() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "arena_max"))) return;
  mallopt(M_ARENA_MAX, kThreadHeaps);
}

// Only the top of a heap goes back to the system by itself; the pages of
// blocks freed below it stay resident. After a burst of UDP mapper clients
// (a 64 KiB buffer each, made by the mapper thread in its one heap) that was
// nearly the whole peak: 150 MB of free blocks, 7 MB once trimmed. A trim
// walks every free block under its heap's lock (a few milliseconds after
// such a burst), hence once a second at most.
void give_back_free_memory() {
  static std::atomic<int64_t> last_trim{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_trim.load(std::memory_order_relaxed);
  if (now - last < 1000 || !last_trim.compare_exchange_strong(last, now)) return;
  malloc_trim(0);
}

// OS/2 classes run from idle (1) through regular (2) and server (4) to
// time-critical (3); the delta (-31..31) orders threads inside a class, higher
// first. Each class gets a band of nice values centred on its base, and the
// delta moves inside the band by up to 5 steps (delta / 6, towards zero):
//   idle 1 -> 15, regular 2 -> 0, server 4 -> -5, time-critical 3 -> -10;
// the result is kept within -20..19. Nice values below the current one need
// CAP_SYS_NICE; without it the call fails with EACCES or EPERM.
int nice_for_priority(int priority_class, int delta) {
  int base = 0;
  switch (priority_class) {
    case 1:
      base = 15;
      break;
    case 3:
      base = -10;
      break;
    case 4:
      base = -5;
      break;
    default:
      base = 0;
      break;
  }
  return std::clamp(base - delta / 6, -20, 19);
}

// Linux keeps a nice value per thread, and setpriority(PRIO_PROCESS, 0) sets
// the caller's alone; the whole process means every thread. A thread started
// during the walk inherits from its creator, so passes repeat until one finds
// no thread it has not set yet.
int set_process_priority(int priority_class, int delta) {
  const int nice = nice_for_priority(priority_class, delta);
  std::set<long> done;
  int first_error = 0;
  for (int pass = 0; pass < 8; ++pass) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : errno;
    bool found_new = false;
    while (const dirent* e = readdir(dir)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (tid <= 0 || *end != '\0' || !done.insert(tid).second) continue;
      found_new = true;
      // A thread that ended meanwhile (ESRCH) needs nothing.
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH &&
          first_error == 0)
        first_error = errno;
    }
    closedir(dir);
    if (!found_new) break;
  }
  return first_error;
}

int make_temp_file(std::string* path, const std::string& dir) {
  std::string templ = (dir.empty() ? std::string(".") : dir) + "/tarvexXXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return errno;
  if (close(fd) != 0) {
    int e = errno;
    unlink(buf.data());
    return e;
  }
  *path = buf.data();
  return 0;
}

bool path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash == 0 ? 1 : slash);
}

void* dl_open(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) note_dl_error();
  return h;
}

void* dl_symbol(void* handle, const std::string& name) {
  dlerror();
  void* s = dlsym(handle, name.c_str());
  if (!s) note_dl_error();
  return s;
}

std::string ordinal_symbol(int n) { return "tarvex_ordinal_" + std::to_string(n); }

void* dl_ordinal(void* handle, int n) { return dl_symbol(handle, ordinal_symbol(n)); }

void dl_close(void* handle) {
  if (handle) dlclose(handle);
}

std::string dl_error() { return t_dl_error; }

}  // namespace tarvex::platform
