// Bitwise comparison of binary32 values: tells NaN payloads and the signs of
// zeros apart, where == would not.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace matbench::test_support {

inline bool same_bits(float x, float y) {
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

inline bool same_bits(const std::vector<float>& x, const std::vector<float>& y) {
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](float a, float b) { return same_bits(a, b); });
}

}  // namespace matbench::test_support
