// How refused clients are logged: a few a second line by line, the rest
// summed up once their second is over.
#include "daemon/listen/refusal_log.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

using std::chrono::milliseconds;

TEST(RefusalLog, AFewASecondAreShownTheRestSummedUp) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(log.ms_until_summary(t0), -1);
  for (int i = 0; i < RefusalLog::kShownPerSecond; ++i) EXPECT_TRUE(log.refused(t0)) << i;
  // Nothing held back yet: no summary is due.
  EXPECT_EQ(log.take_summary(t0 + milliseconds(1500)), std::nullopt);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(log.refused(t0 + milliseconds(100 * i)));
  EXPECT_EQ(log.ms_until_summary(t0 + milliseconds(400)), 600);
  EXPECT_EQ(log.take_summary(t0 + milliseconds(999)), std::nullopt);
  EXPECT_EQ(log.take_summary(t0 + milliseconds(1000)), 7);
  EXPECT_EQ(log.take_summary(t0 + milliseconds(1001)), std::nullopt);
  EXPECT_EQ(log.ms_until_summary(t0 + milliseconds(1001)), -1);

  // The next second starts with the next refusal, shown again.
  const auto t1 = t0 + milliseconds(1200);
  for (int i = 0; i < RefusalLog::kShownPerSecond; ++i) EXPECT_TRUE(log.refused(t1));
  EXPECT_FALSE(log.refused(t1 + milliseconds(999)));
  EXPECT_EQ(log.take_summary(t1 + milliseconds(1000)), 1);
  EXPECT_TRUE(log.refused(t1 + milliseconds(1000)));
  // A flush (the listener's end) takes what is held back at once.
  for (int i = 0; i < RefusalLog::kShownPerSecond; ++i) log.refused(t1 + milliseconds(1000));
  EXPECT_EQ(log.take_summary(t1 + milliseconds(1001)), std::nullopt);
  EXPECT_EQ(log.take_summary(t1 + milliseconds(1001), true), 1);
}

}  // namespace
}  // namespace tarvex
