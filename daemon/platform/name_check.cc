// Lookups run on a thread of their own; the caller waits for the answer up to
// the limit and then gives up, leaving the lookup to finish by itself.
#include "daemon/platform/name_check.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>

#include "daemon/platform/locks.h"
#include "daemon/platform/resolve.h"
#include "daemon/platform/thread.h"

namespace tarvex::platform {

namespace {

struct Pending {
  Mutex mutex;
  std::condition_variable done_cv;
  bool done GUARDED_BY(mutex) = false;
  bool ok GUARDED_BY(mutex) = false;
  std::vector<std::string> names GUARDED_BY(mutex);
};

// Runs lookup (which fills names and returns success) with the time limit.
bool bounded(std::function<bool(std::vector<std::string>*)> lookup,
             std::vector<std::string>* names) {
  auto pending = std::make_shared<Pending>();
  platform::ThreadHandle handle;
  int rc = platform::start_thread(
      [pending, lookup] {
        std::vector<std::string> found;
        bool ok = lookup(&found);
        MutexLock lock(pending->mutex);
        pending->ok = ok;
        pending->names = std::move(found);
        pending->done = true;
        pending->done_cv.notify_all();
      },
      false, &handle);
  if (rc != 0) return false;
  UniqueLock lock(pending->mutex);
  if (!lock.wait_for(pending->done_cv, std::chrono::milliseconds(kNameLookupLimitMs),
                     [&]() REQUIRES(pending->mutex) { return pending->done; })) {
    return false;
  }
  if (names) *names = std::move(pending->names);
  return pending->ok;
}

bool forward_lists(const std::string& name, uint32_t addr_net) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (addrinfo* a = res; a && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == addr_net;
  }
  freeaddrinfo(res);
  return found;
}

}  // namespace

bool reverse_names(uint32_t addr_net, std::vector<std::string>* names) {
  return bounded(
      [addr_net](std::vector<std::string>* out) {
        platform::HostNames h;
        if (!platform::reverse_lookup(addr_net, &h)) return false;
        out->push_back(h.official);
        out->insert(out->end(), h.aliases.begin(), h.aliases.end());
        return true;
      },
      names);
}

bool name_leads_to(const std::string& name, uint32_t addr_net) {
  return bounded(
      [name, addr_net](std::vector<std::string>*) { return forward_lists(name, addr_net); },
      nullptr);
}

}  // namespace tarvex::platform
