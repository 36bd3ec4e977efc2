#include "harness/clock.hpp"

#include <chrono>

namespace matbench {

ClockReading read_clock() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // Keep the low 32 bits: the count wraps, and differences are taken modulo 2³².
  const auto low_bits = static_cast<std::uint32_t>(micros);
  return ClockReading{.ticks = static_cast<std::int32_t>(low_bits), .rate = 1'000'000};
}

}  // namespace matbench
