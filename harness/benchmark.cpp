#include "harness/benchmark.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "harness/clock.hpp"
#include "harness/result_line.hpp"
#include "kernels/banded_product.hpp"
#include "kernels/internal_product.hpp"
#include "kernels/matrices.hpp"
#include "kernels/naive_product.hpp"

namespace matbench {

bool timed_phase(std::string_view label, ProductRoutine product) {
  std::int32_t tick_rate = 0;

  const ClockReading start = read_clock();
  const std::int32_t ticks_start = start.ticks;
  tick_rate = start.rate;

  product();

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
  setup_test_matrices();
  const bool written = timed_phase("naive time=", naive_product) &&
                       timed_phase("internal matmul=", internal_product) &&
                       timed_phase("time=", banded_product);
  return written ? 0 : 1;
}

}  // namespace matbench
