/*
 * Checks how a pair of clock readings becomes a printed timing line. Two tables drive the
 * elapsed-time and text tests, one row per case; the remaining tests cover a zero rate, reading
 * the number back, a label that is too long, and the error code of a failed write. Elapsed values
 * are compared exactly, without a tolerance, so a result one binary32 step away fails.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "harness/result_line.hpp"

namespace matbench {
namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// Readings are signed 32-bit ticks and may wrap between start and end. From int32_max - 99 to
// int32_min + 400 is 99 + 1 + 400 = 500 ticks, or 500e-6 s at 1'000'000 ticks per second.
struct ElapsedCase {
  const char* what;
  std::int32_t start;
  std::int32_t end;
  std::int32_t rate;
  double want;  // exact quotient, before rounding to binary32
};

// clang-format off
const ElapsedCase elapsed_cases[] = {
    {"equal readings",          123456,     123456,    1'000'000, 0.0},
    {"one tick",                0,          1,         1'000'000, 1e-6},
    {"seconds",                 1'000,      5'407'712, 1'000'000, 5.406712},
    {"one third",               0,          1,         3,         1.0 / 3.0},
    {"across the wrap",         int32_max,  int32_min, 1'000'000, 1e-6},
    {"wrap, longer",            int32_max - 99, int32_min + 400, 1'000'000, 500e-6},
    {"clock went backwards",    10,         0,         1'000'000, -10e-6},
    {"largest difference",      0,          int32_max, 1,         2147483647.0},
    {"difference wraps negative", 0,        int32_min, 1,         -2147483648.0},
};
// clang-format on

TEST(ElapsedSeconds, RoundsTheDoubleQuotientToNearestBinary32) {
  for (const ElapsedCase& t : elapsed_cases) {
    // Names the row in a failure message, since the loop shares one assertion.
    SCOPED_TRACE(t.what);
    const float got = elapsed_seconds(t.start, t.end, t.rate);
    EXPECT_EQ(got, static_cast<float>(t.want));
  }
}

TEST(ElapsedSeconds, ZeroRateGivesInfinityOrNan) {
  EXPECT_EQ(elapsed_seconds(0, 5, 0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(elapsed_seconds(5, 0, 0), -std::numeric_limits<float>::infinity());
  // NaN compares unequal even to itself, so EXPECT_EQ cannot be used for 0/0.
  EXPECT_TRUE(std::isnan(elapsed_seconds(7, 7, 0)));
}

struct LineCase {
  const char* label;
  float seconds;
  const char* want;
};

// Infinity keeps its sign in the text, but a negative NaN must print as plain nan.
const LineCase line_cases[] = {
    {"naive time=", 5.406712F, "naive time=5.406712 seconds\n"},
    {"time=", 4.1e-05F, "time=4.1e-05 seconds\n"},
    {"internal matmul=", 0.0F, "internal matmul=0 seconds\n"},
    {"internal matmul=", 0.125F, "internal matmul=0.125 seconds\n"},
    {"time=", 1.0F / 3.0F, "time=0.33333334 seconds\n"},
    {"time=", 1e-6F, "time=1e-06 seconds\n"},
    {"time=", std::numeric_limits<float>::infinity(), "time=inf seconds\n"},
    {"time=", -std::numeric_limits<float>::infinity(), "time=-inf seconds\n"},
    {"time=", std::numeric_limits<float>::quiet_NaN(), "time=nan seconds\n"},
    {"time=", -std::numeric_limits<float>::quiet_NaN(), "time=nan seconds\n"},
};

TEST(ResultLine, LabelShortestNumberAndUnit) {
  for (const LineCase& t : line_cases) {
    EXPECT_EQ(ResultLine(t.label, t.seconds).text(), t.want);
  }
}

TEST(ResultLine, ShortestTextReadsBackAsTheSameValue) {
  for (const float value : {5.406712F, 0.1F, 1.17549435e-38F, 3.4028235e38F, 16777216.0F}) {
    // The copy outlives the temporary ResultLine. With an empty label the number starts at
    // position 0 and ends at the first space.
    const std::string text(ResultLine("", value).text());
    const std::string number = text.substr(0, text.find(' '));
    EXPECT_EQ(std::stof(number), value) << text;
  }
}

TEST(ResultLine, OverlongLabelIsCut) {
  const std::string label(200, 'x');
  const std::string text(ResultLine(label, 1.0F).text());
  // Only the label is shortened; the number, unit and newline must survive whole.
  EXPECT_EQ(text, std::string(ResultLine::max_label, 'x') + "1 seconds\n");
}

TEST(WriteAndFlush, ReportsTheReasonOfAFailedWrite) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // On Linux, /dev/full opens normally but fails writes with ENOSPC. A short line can sit in the
  // stdio buffer, so the error may appear only at the flush.
  EXPECT_EQ(write_and_flush(full, "time=1 seconds\n"), ENOSPC);
  std::fclose(full);

  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(write_and_flush(sink, "time=1 seconds\n"), 0);
  std::fclose(sink);
}

}  // namespace
}  // namespace matbench
