// Publishing a generation is one pointer swap under a lock; readers copy the
// pointer and then use the generation without any lock.
#include "daemon/config/generation.h"

#include <utility>

#include "daemon/platform/locks.h"

namespace tarvex {
namespace {

struct Published {
  platform::Mutex mutex;
  std::shared_ptr<const Generation> current GUARDED_BY(mutex) =
      std::make_shared<const Generation>();
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

std::shared_ptr<const Generation> current_generation() {
  Published& p = published();
  platform::MutexLock lock(p.mutex);
  return p.current;
}

std::shared_ptr<const Generation> publish_generation(std::shared_ptr<const Generation> next) {
  if (!next) next = std::make_shared<const Generation>();
  Published& p = published();
  platform::MutexLock lock(p.mutex);
  std::swap(p.current, next);
  return next;
}

}  // namespace tarvex
