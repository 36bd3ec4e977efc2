// The clock service's ticks and rates, on an injected nanosecond count, and
// the seconds the driver's wrap-safe difference makes of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "harness/clock.hpp"
#include "harness/result_line.hpp"

namespace matbench {
namespace {

constexpr std::int64_t microsecond = 1'000;
constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t hour = 3'600 * second;
constexpr std::int64_t day = 24 * hour;
// 2³¹ µs: the first interval that no longer fits at a rate of 10⁶.
constexpr std::int64_t window = (std::int64_t{1} << 31) * microsecond;
// 2³² µs: where the low 32 bits of the microsecond count wrap.
constexpr std::int64_t wrap = (std::int64_t{1} << 32) * microsecond;

// The 32-bit difference the driver takes, modulo 2³² and read as signed.
std::int32_t tick_difference(ClockReading start, ClockReading end) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(end.ticks) -
                                   static_cast<std::uint32_t>(start.ticks));
}

struct IntervalCase {
  const char* name;
  std::int64_t start;     // nanoseconds of the start reading
  std::int64_t interval;  // nanoseconds to the end reading
  std::int32_t rate;      // the end reading's rate
  std::int32_t ticks;     // the ticks between the two readings
};

class TickClockInterval : public testing::TestWithParam<IntervalCase> {};

// clang-format off
const IntervalCase interval_cases[] = {
    {"Zero",                 5 * second,        0,                         1'000'000, 0},
    {"Microseconds",         5 * second,        123 * microsecond,         1'000'000, 123},
    // Each reading truncates to its microsecond: 1 ns across a boundary is a tick.
    {"AcrossAMicrosecond",   5 * second + 999,  1,                         1'000'000, 1},
    {"WithinAMicrosecond",   5 * second,        999,                       1'000'000, 0},
    {"NaivePhase",           5 * second,        5'647'969 * microsecond,   1'000'000, 5'647'969},
    {"LastWholeWindow",      5 * second,        window - microsecond,      1'000'000, 2'147'483'647},
    // The microsecond counts are 2³¹ apart, the interval rounds to 2³¹ − 1 µs.
    {"WindowEdgeMidTick",    5 * second + 999,  window - microsecond + 1,  1'000'000, 2'147'483'647},
    {"AtTheWindow",          5 * second,        window,                    100'000,   214'748'365},
    {"JustPastTheWindow",    5 * second,        window + microsecond,      100'000,   214'748'365},
    {"ThreeHours",           5 * second,        3 * hour,                  100'000,   1'080'000'000},
    {"RoundsDown",           5 * second,        3 * hour + 4'999,          100'000,   1'080'000'000},
    {"RoundsUp",             5 * second,        3 * hour + 5'000,          100'000,   1'080'000'001},
    {"TwelveHours",          5 * second,        12 * hour,                 10'000,    432'000'000},
    {"ThirtyDays",           5 * second,        30 * day,                  100,       259'200'000},
    {"SaturatesPast68Years", 5 * second,        100 * 365 * day,           1,         2'147'483'647},
    {"LowBitsWrap",          wrap - 10 * microsecond, 100 * microsecond,   1'000'000, 100},
    {"LowBitsWrapLong",      wrap - 10 * microsecond, 3 * hour,            100'000,   1'080'000'000},
    {"LowBitsWrapTwice",     wrap - 10 * microsecond, 30 * day,            100,       259'200'000},
};
// clang-format on

TEST_P(TickClockInterval, DifferenceOverEndRateIsTheInterval) {
  const IntervalCase& t = GetParam();
  TickClock clock;
  const ClockReading start = clock.read(t.start);
  const ClockReading end = clock.read(t.start + t.interval);
  EXPECT_EQ(start.rate, 1'000'000);
  EXPECT_EQ(end.rate, t.rate);
  EXPECT_EQ(tick_difference(start, end), t.ticks);

  // What the driver prints: right to binary32 precision, within one tick.
  const double truth = static_cast<double>(t.interval) / static_cast<double>(second);
  const float seconds = elapsed_seconds(start.ticks, end.ticks, end.rate);
  if (t.interval < 100 * 365 * day) {
    EXPECT_NEAR(seconds, truth, truth * 0x1p-24 + 1.0 / end.rate);
  }
  EXPECT_GE(seconds, 0.0F);
}

INSTANTIATE_TEST_SUITE_P(Intervals, TickClockInterval, testing::ValuesIn(interval_cases),
                         [](const testing::TestParamInfo<IntervalCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A first reading, or one soon after the previous, is the microsecond count.
TEST(TickClock, ReadingsAreTheLow32BitsOfTheMicrosecondCount) {
  EXPECT_EQ(TickClock().read(7 * second + 456).ticks, 7'000'000);
  EXPECT_EQ(TickClock().read(wrap + 3 * microsecond).ticks, 3);
  EXPECT_EQ(TickClock().read(2 * wrap - microsecond).ticks, -1);
  EXPECT_EQ(TickClock().read(window).ticks, std::numeric_limits<std::int32_t>::min());

  TickClock clock;
  EXPECT_EQ(clock.read(wrap - microsecond).ticks, -1);
  EXPECT_EQ(clock.read(wrap + 2 * second).ticks, 2'000'000);
}

// The driver's run: phase 1 runs for hours and is reported at a coarse tick;
// the phases after it are short and get microseconds again.
TEST(TickClock, PhaseAfterALongOneIsTimedInMicroseconds) {
  TickClock clock;
  std::int64_t now = 42 * second;
  const ClockReading naive_start = clock.read(now);
  now += 14 * hour + 123'456'789;
  const ClockReading naive_end = clock.read(now);
  EXPECT_EQ(naive_end.rate, 10'000);
  EXPECT_FLOAT_EQ(elapsed_seconds(naive_start.ticks, naive_end.ticks, naive_end.rate),
                  14.0F * 3600.0F + 0.1235F);

  now += 15 * microsecond;  // writing the line
  const ClockReading general_start = clock.read(now);
  now += 27'739 * microsecond;
  const ClockReading general_end = clock.read(now);
  EXPECT_EQ(general_start.rate, 1'000'000);
  EXPECT_EQ(general_end.rate, 1'000'000);
  EXPECT_EQ(elapsed_seconds(general_start.ticks, general_end.ticks, general_end.rate), 0.027739F);
}

TEST(ReadClock, BackToBackReadingsAreMicrosecondsApart) {
  const ClockReading first = read_clock();
  const ClockReading second_reading = read_clock();
  EXPECT_EQ(first.rate, 1'000'000);
  EXPECT_EQ(second_reading.rate, 1'000'000);
  const std::int32_t ticks = tick_difference(first, second_reading);
  EXPECT_GE(ticks, 0);
  EXPECT_LT(ticks, 10'000'000);  // ten seconds: a descheduled test, not a second counting
}

}  // namespace
}  // namespace matbench
