#include "localapi/connection.h"

#include <gtest/gtest.h>

namespace quellor::localapi {
namespace {

TEST(ConnectionTimeTest, TimesReadBackAsWritten) {
  EXPECT_EQ(FormatTime(1797418931), "2026-12-16T11:02:11Z");
  EXPECT_EQ(ParseTime("2026-12-16T11:02:11Z"), std::time_t{1797418931});
  EXPECT_EQ(ParseTime(FormatTime(0)), std::time_t{0});
  // Only UTC to the second, as written.
  for (const char* other : {"", "2026-12-16T11:02:11", "2026-12-16 11:02:11Z", "2026-12-16T11:02:11+01:00",
                            "11:02:11"}) {
    EXPECT_EQ(ParseTime(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quellor::localapi
