// Publishing a generation is one pointer swap under a lock; readers copy the
// pointer and then use the generation without any lock.
#include "daemon/config/generation.h"

#include <mutex>
#include <utility>

namespace tarvex {
namespace {

struct Published {
  std::mutex mutex;  // guards current
  std::shared_ptr<const Generation> current = std::make_shared<const Generation>();
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

std::shared_ptr<const Generation> current_generation() {
  Published& p = published();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.current;
}

std::shared_ptr<const Generation> publish_generation(std::shared_ptr<const Generation> next) {
  if (!next) next = std::make_shared<const Generation>();
  Published& p = published();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::swap(p.current, next);
  return next;
}

}  // namespace tarvex
