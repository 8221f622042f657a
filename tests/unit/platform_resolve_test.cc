// Name look-ups: numeric addresses and names that do not exist.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "daemon/platform/resolve.h"

namespace tarvex::platform {
namespace {

TEST(Resolve, NumericAndUnknownNames) {
  uint32_t a = 0;
  ASSERT_TRUE(resolve_ipv4("10.20.30.40", &a));
  EXPECT_EQ(a, inet_addr("10.20.30.40"));
  EXPECT_FALSE(resolve_ipv4("no-such-host.invalid", &a));
}

}  // namespace
}  // namespace tarvex::platform
