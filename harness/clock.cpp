#include "harness/clock.hpp"

#include <array>
#include <chrono>
#include <limits>

namespace matbench {

namespace {

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

constexpr bool fits_int32(std::int64_t value) { return value >= int32_min && value <= int32_max; }

// x / y rounded towards −∞ (y > 0), so that negative counts truncate the same
// way as positive ones.
constexpr std::int64_t floor_div(std::int64_t x, std::int64_t y) {
  const std::int64_t quotient = x / y;
  return quotient * y > x ? quotient - 1 : quotient;
}

// x / y rounded to nearest, halves away from zero (y > 0).
constexpr std::int64_t round_div(std::int64_t x, std::int64_t y) {
  const std::int64_t half = y / 2;
  return x >= 0 ? (x + half) / y : -((half - x) / y);
}

// The value of a 32-bit tick count from its low 32 bits.
constexpr std::int32_t low_32_bits(std::int64_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
}

struct TickRate {
  std::int32_t per_second;
  std::int64_t nanoseconds;  // one tick
};

constexpr std::array<TickRate, 7> tick_rates = {{{1'000'000, 1'000},
                                                 {100'000, 10'000},
                                                 {10'000, 100'000},
                                                 {1'000, 1'000'000},
                                                 {100, 10'000'000},
                                                 {10, 100'000'000},
                                                 {1, 1'000'000'000}}};

}  // namespace

ClockReading TickClock::read(std::int64_t now_nanoseconds) {
  const std::int64_t micros = floor_div(now_nanoseconds, 1'000);
  ClockReading reading{.ticks = low_32_bits(micros), .rate = 1'000'000};
  if (has_previous_ && !fits_int32(micros - floor_div(previous_nanoseconds_, 1'000))) {
    // Saturating at the coarsest rate; the subtraction cannot overflow for
    // counts of a real clock (less than 292 years apart).
    const std::int64_t interval = now_nanoseconds - previous_nanoseconds_;
    std::int64_t ticks = interval < 0 ? int32_min : int32_max;
    std::int32_t rate = 1;
    for (const TickRate& r : tick_rates) {
      if (const std::int64_t t = round_div(interval, r.nanoseconds); fits_int32(t)) {
        ticks = t;
        rate = r.per_second;
        break;
      }
    }
    reading = {.ticks = low_32_bits(previous_ticks_ + ticks), .rate = rate};
  }
  has_previous_ = true;
  previous_nanoseconds_ = now_nanoseconds;
  previous_ticks_ = reading.ticks;
  return reading;
}

ClockReading read_clock() {
  static TickClock clock;
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return clock.read(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace matbench
