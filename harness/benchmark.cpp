#include "harness/benchmark.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "harness/clock.hpp"
#include "harness/result_line.hpp"
#include "kernels/banded_product.hpp"
#include "kernels/internal_product.hpp"
#include "kernels/matrices.hpp"
#include "kernels/naive_product.hpp"

namespace matbench {

namespace {

// The phase in progress, for the message of a failure that ends the run.
std::string_view current_phase = "set-up";

// A label without its closing '=': "internal matmul=" names "internal matmul".
std::string_view phase_name(std::string_view label) {
  if (label.ends_with('=')) label.remove_suffix(1);
  return label;
}

// Writes "matbench: <phase> failed: <reason>" on stderr as one line, line
// breaks in the reason turned into blanks. Allocates nothing, so that it works
// when memory has run out.
void report_failure(std::string_view phase, std::string_view reason) {
  std::array<char, 256> line{};
  std::size_t size = 0;
  const auto put = [&line, &size](std::string_view text) {
    for (const char ch : text) {
      if (size == line.size() - 1) break;
      line[size++] = ch == '\n' || ch == '\r' ? ' ' : ch;
    }
  };
  put("matbench: ");
  put(phase);
  put(" failed: ");
  put(reason);
  line[size++] = '\n';
  std::fwrite(line.data(), 1, size, stderr);
  std::fflush(stderr);
}

// Reports the exception being handled; call only while there is one.
void report_current_exception(std::string_view phase) {
  try {
    throw;
  } catch (const std::exception& error) {
    report_failure(phase, error.what());
  } catch (...) {
    report_failure(phase, "unknown exception");
  }
}

// Reached when an exception escapes a noexcept function or when none can be
// raised at all: with the heap exhausted, the runtime cannot allocate the
// exception object of a std::bad_alloc and terminates instead of throwing.
[[noreturn]] void terminate_with_message() {
  if (std::current_exception()) {
    report_current_exception(current_phase);
  } else {
    report_failure(current_phase,
                   "terminated with no exception in flight (most likely no memory left to "
                   "raise one)");
  }
  std::_Exit(1);
}

}  // namespace

void end_failed_runs_with_message() { std::set_terminate(terminate_with_message); }

bool timed_phase(std::string_view label, ProductRoutine product) {
  current_phase = phase_name(label);
  std::int32_t tick_rate = 0;

  const ClockReading start = read_clock();
  const std::int32_t ticks_start = start.ticks;
  tick_rate = start.rate;

  try {
    product();
  } catch (...) {
    report_current_exception(current_phase);
    return false;
  }

  const ClockReading end = read_clock();
  const std::int32_t ticks_end = end.ticks;
  tick_rate = end.rate;

  const float elapsed = elapsed_seconds(ticks_start, ticks_end, tick_rate);
  const ResultLine line(label, elapsed);
  if (const int error = write_and_flush(stdout, line.text()); error != 0) {
    std::fprintf(stderr, "matbench: cannot write results: %s\n", std::strerror(error));
    return false;
  }
  return true;
}

int run_benchmark() {
  end_failed_runs_with_message();
  setup_test_matrices();
  const bool completed = timed_phase("naive time=", naive_product) &&
                         timed_phase("internal matmul=", internal_product) &&
                         timed_phase("time=", banded_product);
  return completed ? 0 : 1;
}

}  // namespace matbench
