#pragma once

#include <cstdint>

namespace matbench {

// One reading of the benchmark's clock: a tick count and the tick rate in
// ticks per second, both 32-bit signed.
struct ClockReading {
  std::int32_t ticks;
  std::int32_t rate;
};

// The clock service's arithmetic, fed with a monotonic count of nanoseconds.
//
// A reading normally gives the low 32 bits of the microsecond count at a rate
// of 1,000,000, which resolves the banded phase (tens of microseconds). The
// wrap-safe difference of two such readings is right only while it stays
// below 2³¹ µs, about 35 minutes. So when a reading follows the previous one
// by more than that, it gives instead the rate r, the largest of 10⁶, 10⁵, …,
// 10, 1 at which the interval is less than 2³¹ ticks, and the previous
// reading's ticks plus the interval in ticks of r, rounded to nearest. Either
// way, the 32-bit difference from the previous reading divided by this
// reading's rate is the interval to within one tick of that rate: 1 µs up to
// 35 minutes, 10 µs up to 6 hours, 100 µs up to 2.5 days, and so on to 1 s up
// to 68 years, where longer intervals saturate.
class TickClock {
 public:
  ClockReading read(std::int64_t now_nanoseconds);

 private:
  bool has_previous_ = false;
  std::int64_t previous_nanoseconds_ = 0;
  std::int32_t previous_ticks_ = 0;
};

// A reading of one process-wide TickClock fed by std::chrono::steady_clock.
// The driver takes a phase's end reading directly after its start reading, so
// every phase's time is right however long it runs. One thread only.
ClockReading read_clock();

}  // namespace matbench
