// Time-bounded name lookups against a resolver that never answers: the
// threads they leave behind are capped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/platform/name_check.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;

// A resolver that answers nobody until it is opened.
class HangingResolver {
 public:
  ~HangingResolver() { open(); }
  // A lookup that waits for the resolver and then finds one name.
  std::function<bool(std::vector<std::string>*)> lookup() {
    return [this](std::vector<std::string>* names) {
      ++started_;
      std::unique_lock lock(mutex_);
      opened_cv_.wait(lock, [this] { return opened_; });
      names->push_back("late.example");
      return true;
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    opened_cv_.notify_all();
  }
  int started() const { return started_; }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool opened_ = false;
  std::atomic<int> started_{0};
};

bool lookups_end_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (name_lookups_in_flight() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(NameLookups, ThreadsLeftByAHangingResolverAreCapped) {
  HangingResolver resolver;
  std::vector<std::string> names;
  // Each caller gives up at its limit; its lookup goes on waiting.
  for (int i = 0; i < kNameLookupsInFlight; ++i)
    EXPECT_EQ(bounded_lookup(resolver.lookup(), &names, 10), Lookup::kFailed) << i;
  EXPECT_EQ(name_lookups_in_flight(), kNameLookupsInFlight);

  // At the cap a lookup waits for a slot within its own limit, and is not
  // made when none comes free: no thread more.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bounded_lookup(resolver.lookup(), &names, 100), Lookup::kNoSlot);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(resolver.started(), kNameLookupsInFlight);
  EXPECT_EQ(name_lookups_in_flight(), kNameLookupsInFlight);

  // A lookup that waits for a slot gets the first that comes free.
  std::thread waiter([&] {
    std::vector<std::string> found;
    EXPECT_EQ(bounded_lookup(
                  [](std::vector<std::string>* out) {
                    out->push_back("host.example");
                    return true;
                  },
                  &found, 5000),
              Lookup::kAnswered);
    EXPECT_EQ(found, std::vector<std::string>{"host.example"});
  });
  std::this_thread::sleep_for(50ms);
  resolver.open();
  waiter.join();
  EXPECT_TRUE(lookups_end_within(5s));
  EXPECT_TRUE(names.empty());  // answers that came too late are not taken
}

TEST(NameLookups, AnswersAndFailures) {
  std::vector<std::string> names;
  EXPECT_EQ(bounded_lookup(
                [](std::vector<std::string>* out) {
                  out->push_back("a.example");
                  return true;
                },
                &names, 1000),
            Lookup::kAnswered);
  EXPECT_EQ(names, std::vector<std::string>{"a.example"});
  EXPECT_EQ(bounded_lookup([](std::vector<std::string>*) { return false; }, &names, 1000),
            Lookup::kFailed);
  EXPECT_TRUE(lookups_end_within(5s));
}

}  // namespace
}  // namespace tarvex::platform
