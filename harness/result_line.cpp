/*
 * Turns two tick counts into seconds, formats them after a label in a fixed buffer, and writes the
 * text to a stream, returning failures as errno values.
 */
#include "harness/result_line.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace matbench {

float elapsed_seconds(std::int32_t ticks_start, std::int32_t ticks_end, std::int32_t tick_rate) {
  // Unsigned subtraction wraps where signed overflow would be undefined: from 2147483647 to
  // -2147483648 is 1 tick.
  const auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(ticks_end) -
                                                    static_cast<std::uint32_t>(ticks_start));
  return static_cast<float>(static_cast<double>(difference) / static_cast<double>(tick_rate));
}

namespace {

char* append(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

ResultLine::ResultLine(std::string_view label, float seconds) {
  char* out = append(buffer_.data(), label.substr(0, max_label));
  if (std::isnan(seconds)) {
    out = append(out, "nan");  // whatever its sign bit
  } else {
    // Room enough: the longest binary32 text, "-1.1754944e-38", is 14 characters.
    out = std::to_chars(out, out + 24, seconds).ptr;
  }
  // At most 64 + 14 + 9 = 87 characters in all, within the buffer's 96.
  out = append(out, " seconds\n");
  size_ = static_cast<std::size_t>(out - buffer_.data());
}

int write_and_flush(std::FILE* out, std::string_view text) {
  // Cleared so that a stale value is not returned for this write.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Flushing is tested first, so it happens even after a short write.
  if (std::fflush(out) == 0 && written) return 0;
  return errno != 0 ? errno : EIO;
}

}  // namespace matbench
