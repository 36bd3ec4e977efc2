#pragma once

#include <cstdint>

namespace matbench {

// One reading of the benchmark's clock: a tick count and the tick rate in
// ticks per second, both 32-bit signed.
struct ClockReading {
  std::int32_t ticks;
  std::int32_t rate;
};

// Ticks are microseconds of the monotonic clock, truncated to 32 bits; the
// rate is 1,000,000. That resolves the banded phase (tens of microseconds),
// and the wrap-safe difference of two readings stays right for intervals up
// to 2³¹ µs, about 35 minutes.
ClockReading read_clock();

}  // namespace matbench
