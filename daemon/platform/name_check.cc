// Lookups run on a thread of their own; the caller waits for the answer up to
// the limit and then gives up, leaving the lookup to finish by itself. The
// threads are counted, so that a resolver that never answers cannot make
// them pile up.
#include "daemon/platform/name_check.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <utility>

#include "daemon/platform/locks.h"
#include "daemon/platform/resolve.h"
#include "daemon/platform/thread.h"

namespace tarvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  Mutex mutex;
  std::condition_variable done_cv;
  bool done GUARDED_BY(mutex) = false;
  bool ok GUARDED_BY(mutex) = false;
  std::vector<std::string> names GUARDED_BY(mutex);
};

// The lookups running. Never destroyed: a lookup thread may end while the
// process exits.
struct Slots {
  Mutex mutex;
  std::condition_variable freed_cv;
  int in_flight GUARDED_BY(mutex) = 0;
};

Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

// Takes a slot, waiting until deadline for one; false when none came free.
bool take_slot(Clock::time_point deadline) {
  Slots& s = slots();
  UniqueLock lock(s.mutex);
  if (!lock.wait_until(s.freed_cv, deadline,
                       [&]() REQUIRES(s.mutex) { return s.in_flight < kNameLookupsInFlight; }))
    return false;
  ++s.in_flight;
  return true;
}

void give_back_slot() {
  Slots& s = slots();
  MutexLock lock(s.mutex);
  --s.in_flight;
  s.freed_cv.notify_one();
}

bool forward_lists(const std::string& name, const Endpoint& addr) {
  addrinfo hints{};
  hints.ai_family = addr.is_ipv6() ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (addrinfo* a = res; a && !found; a = a->ai_next) {
    Endpoint e = Endpoint::from_sockaddr(a->ai_addr, a->ai_addrlen);
    // The scope of a link-local answer is the resolver's, not the client's.
    found = e.is_ipv6() ? e.ipv6_bytes() == addr.ipv6_bytes() : e.same_address(addr);
  }
  freeaddrinfo(res);
  return found;
}

}  // namespace

Lookup bounded_lookup(std::function<bool(std::vector<std::string>*)> lookup,
                      std::vector<std::string>* names, int limit_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  if (!take_slot(deadline)) return Lookup::kNoSlot;
  auto pending = std::make_shared<Pending>();
  platform::ThreadHandle handle;
  int rc = platform::start_thread(
      [pending, lookup = std::move(lookup)] {
        std::vector<std::string> found;
        bool ok = lookup(&found);
        {
          MutexLock lock(pending->mutex);
          pending->ok = ok;
          pending->names = std::move(found);
          pending->done = true;
          pending->done_cv.notify_all();
        }
        give_back_slot();
      },
      false, &handle);
  if (rc != 0) {
    give_back_slot();
    return Lookup::kFailed;
  }
  UniqueLock lock(pending->mutex);
  if (!lock.wait_until(pending->done_cv, deadline,
                       [&]() REQUIRES(pending->mutex) { return pending->done; }))
    return Lookup::kFailed;
  if (!pending->ok) return Lookup::kFailed;
  if (names) *names = std::move(pending->names);
  return Lookup::kAnswered;
}

int name_lookups_in_flight() {
  Slots& s = slots();
  MutexLock lock(s.mutex);
  return s.in_flight;
}

Lookup reverse_names(const Endpoint& addr, std::vector<std::string>* names) {
  return bounded_lookup(
      [addr](std::vector<std::string>* out) {
        platform::HostNames h;
        if (!platform::reverse_lookup(addr, &h)) return false;
        out->push_back(h.official);
        out->insert(out->end(), h.aliases.begin(), h.aliases.end());
        return true;
      },
      names, kNameLookupLimitMs);
}

Lookup name_leads_to(const std::string& name, const Endpoint& addr) {
  return bounded_lookup(
      [name, addr](std::vector<std::string>*) { return forward_lists(name, addr); }, nullptr,
      kNameLookupLimitMs);
}

}  // namespace tarvex::platform
