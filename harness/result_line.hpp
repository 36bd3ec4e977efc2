// The arithmetic and text of a result line, free of the clock and the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace matbench {

// Seconds between two tick counts: the 32-bit two's-complement difference
// (wrapping modulo 2³²), divided by the rate in double precision and rounded
// to binary32. A rate of 0 gives infinity or NaN, never a trap.
float elapsed_seconds(std::int32_t ticks_start, std::int32_t ticks_end, std::int32_t tick_rate);

// One line of output, held in place: the driver allocates nothing.
class ResultLine {
 public:
  static constexpr std::size_t max_label = 64;

  // "<label><seconds> seconds\n", the number as the shortest decimal text
  // that reads back as the same binary32 value; infinity as "inf" or "-inf",
  // NaN as "nan". A label longer than max_label is cut there.
  ResultLine(std::string_view label, float seconds);

  std::string_view text() const { return {buffer_.data(), size_}; }

 private:
  std::array<char, 96> buffer_{};
  std::size_t size_ = 0;
};

// Writes the text and flushes it. Returns 0, or the errno value of the
// failure (EIO when the stream gives none).
int write_and_flush(std::FILE* out, std::string_view text);

}  // namespace matbench
