#include "platform/secure_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

TEST(SecureRandom, FillsWholeBufferWithFreshBytes) {
  // Two 32-byte draws never match, and a buffer far above getrandom's
  // 256-byte single-call guarantee is filled to its last byte.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(secure_random::fill(a));
  ASSERT_TRUE(secure_random::fill(b));
  EXPECT_NE(a, b);

  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(secure_random::fill(big));
  // Each 4 KiB slice holds some non-zero byte: a short fill would leave a
  // zero tail.
  for (std::size_t off = 0; off < big.size(); off += 4096) {
    EXPECT_TRUE(std::any_of(big.begin() + off, big.begin() + off + 4096, [](auto v) { return v != 0; })) << off;
  }
  EXPECT_TRUE(secure_random::fill(std::span<std::uint8_t>{}));
}
