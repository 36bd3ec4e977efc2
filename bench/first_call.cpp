// One cold product of the program's own matrices in a fresh process.
//
//   matbench_first_call ours|openblas|blis|blis_skx|onednn|eigen
//
// Builds the tridiagonal a and b as the program does, times exactly one
// c ← a·b with std::chrono::steady_clock and prints the seconds. "ours" is the
// program's phase 2 (descriptors filled, then general_product); a peer is one
// call of its sgemm on the same column-major matrices: blis in the
// configuration BLIS chooses, blis_skx in its AVX-512 one, skx. Nothing is run
// before the timed call, so a library's lazy set-up on first use is part of it
// (BLIS initialises on its first call, oneDNN generates its kernels then;
// OpenBLAS sets up when it is loaded, before main; Eigen, a header library, has
// no set-up of its own). The result and that the process still has a single
// thread are checked before the time is printed. Exit status 3: the contender
// was not built, or (blis_skx) cannot run or is the same as blis here.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench/peers.hpp"
#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/internal_product.hpp"
#include "kernels/matrices.hpp"

namespace {

int usage() {
  std::fputs("usage: matbench_first_call ours|openblas|blis|blis_skx|onednn|eigen\n", stderr);
  return 2;
}

// Every element of a·b is a small integer, so the sum of all of them is exact:
// column sums of a (3, 4, …, 4, 3) times row sums of b (−2, 0, …, 0, −2) give
// −12 for every n.
bool product_is_right() {
  double sum = 0.0;
  for (const float element : matbench::c) {
    sum += static_cast<double>(element);
  }
  const float corner = matbench::c[matbench::at(1, 1)];  // 2·(−4) + 1·2
  return sum == -12.0 && corner == -6.0F;
}

// Threads of this process, from /proc; 0 where it cannot be read. A library
// that ran the product on helper threads leaves them behind for reuse.
int thread_count() {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? 0 : count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const std::string which = argv[1];
  [[maybe_unused]] constexpr std::int64_t n = matbench::n;

  matbench::setup_test_matrices();
  double seconds = 0.0;
  if (which == "ours") {
    const auto start = std::chrono::steady_clock::now();
    matbench::internal_product();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#ifdef MATBENCH_HAVE_OPENBLAS
  } else if (which == "openblas") {
    std::string error;
    matbench::bench::openblas::init(error);
    if (!error.empty()) {
      std::fprintf(stderr, "matbench_first_call: %s\n", error.c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    matbench::bench::openblas::sgemm(false, false, n, n, n, matbench::a, n, matbench::b, n,
                                     matbench::c, n);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#endif
#ifdef MATBENCH_HAVE_BLIS
  } else if (which == "blis") {
    // The serial BLIS runs one thread; setting it here would also run its
    // set-up ahead of the timed call.
    const auto start = std::chrono::steady_clock::now();
    matbench::bench::blis::sgemm(false, false, n, n, n, matbench::a, n, matbench::b, n, matbench::c,
                                 n);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else if (which == "blis_skx") {
    // skx's kernels need AVX-512F. The CPU is asked before the timed call
    // (the answer is cached), BLIS's set-up and its lookup of skx's context
    // are left inside it, and whether skx was worth a series is asked after.
    if (!matbench::gemm::cpu_has_avx512f()) {
      std::fputs("matbench_first_call: blis_skx needs AVX-512F\n", stderr);
      return 3;
    }
    try {
      const auto start = std::chrono::steady_clock::now();
      matbench::bench::blis::skx_sgemm(false, false, n, n, n, matbench::a, n, matbench::b, n,
                                       matbench::c, n);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (const std::runtime_error& error) {
      std::fprintf(stderr, "matbench_first_call: %s\n", error.what());
      return 3;
    }
    std::string error;
    matbench::bench::blis::init_skx(error);
    if (!error.empty()) {
      std::fprintf(stderr, "matbench_first_call: blis_skx: %s\n", error.c_str());
      return 3;
    }
#endif
#ifdef MATBENCH_HAVE_ONEDNN
  } else if (which == "onednn") {
    // Only the thread count is set ahead of the call; the library does the
    // rest of its set-up inside it.
    if (const std::string error = matbench::bench::onednn::use_one_thread(); !error.empty()) {
      std::fprintf(stderr, "matbench_first_call: %s\n", error.c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    matbench::bench::onednn::sgemm(false, false, n, n, n, matbench::a, n, matbench::b, n,
                                   matbench::c, n);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#endif
#ifdef MATBENCH_HAVE_EIGEN
  } else if (which == "eigen") {
    const auto start = std::chrono::steady_clock::now();
    matbench::bench::eigen::sgemm(false, false, n, n, n, matbench::a, n, matbench::b, n,
                                  matbench::c, n);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#endif
  } else if (which == "openblas" || which == "blis" || which == "blis_skx" || which == "onednn" ||
             which == "eigen") {
    std::fprintf(stderr, "matbench_first_call: %s was not found when this was built\n",
                 which.c_str());
    return 3;
  } else {
    return usage();
  }
  if (!product_is_right()) {
    std::fprintf(stderr, "matbench_first_call: %s computed a wrong product\n", which.c_str());
    return 1;
  }
  if (const int threads = thread_count(); threads > 1) {
    std::fprintf(stderr, "matbench_first_call: %s left %d threads; it must run on one\n",
                 which.c_str(), threads);
    return 1;
  }
  std::printf("%.9f\n", seconds);
  return 0;
}
