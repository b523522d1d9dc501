// Get_Random_Number: the scaling of rand()'s value, and the unseeded
// sequence that every fresh process shares.
#include "system_internal.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// floor(r * 10^7 / 2^31) + 1 in exact integer arithmetic.
int exact(std::int64_t r) {
  return static_cast<int>(r * 10000000 / 2147483648LL) + 1;
}

TEST(GetRandomNumber, ScalesRandValues) {
  // The ends and the steps of the scale: each result stands for 214 or 215
  // values of r.
  const struct {
    int r, expected;
  } cases[] = {
      {0, 1},
      {214, 1},
      {215, 2},
      {1 << 30, 5000001},
      {2147483647 - 214, 9999999},
      {2147483647 - 213, 10000000},
      {2147483647, 10000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(random_number::from_rand(c.r), c.expected);
  }
  // Against the exact formula, across the whole range.
  for (std::int64_t r = 0; r <= 2147483647; r += 9973) {
    ASSERT_EQ(random_number::from_rand(static_cast<int>(r)), exact(r)) << r;
  }
  for (std::int64_t r = 2147483647 - 100000; r <= 2147483647; ++r) {
    ASSERT_EQ(random_number::from_rand(static_cast<int>(r)), exact(r)) << r;
  }
}

std::string run(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(GetRandomNumber, FreshProcessesDrawTheSameNumber) {
  const std::string first = run(RANDOM_ONCE);
  ASSERT_FALSE(first.empty());
  const int n = std::stoi(first);
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 10000000);
  EXPECT_EQ(run(RANDOM_ONCE), first);
  for (int i = 0; i < 1000; ++i) {
    const int v = Get_Random_Number();
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 10000000);
  }
}

}  // namespace
