// Google Benchmark comparison of the product engine with the peer libraries.
//
// Every case is run, in one process, by general_product() (descriptors filled
// on each call, as the program does), by gemm::sgemm() with each instruction
// set this CPU runs (series sgemm_<isa>; sse2 only where it is the best), and
// by OpenBLAS, BLIS, oneDNN and Eigen when they were found at build time;
// BLIS in the configuration it chooses and, on an AVX-512F CPU where that is
// not skx, also in skx. Each benchmark is named
// <shape>/<size>/<implementation> and reports GFLOPS, 2·m·n·k floating-point
// operations per wall-clock second. BM_fma_peak/<bits> reports the core's
// measured FMA throughput in the same unit, for each vector width the CPU runs:
// the rate of its fastest call, with the mean beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/fma_peak.hpp"
#include "bench/peers.hpp"
#include "kernels/gemm/engine/sgemm.hpp"
#include "kernels/gemm/general_product.hpp"
#include "kernels/gemm/isa/registry.hpp"
#include "kernels/matrix_descriptor.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/reference.hpp"

namespace matbench::bench {
namespace {

// One product shape. Operands are column major with leading dimension equal to
// their stored row count; trans_a (trans_b) stores the left (right) operand as
// its transpose, so the product reads it as a row-major view. A matrix-vector
// case has n = 1 and a rank-1 right operand and result.
struct Case {
  std::string shape;
  std::string size;
  std::int64_t m;
  std::int64_t n;
  std::int64_t k;
  bool trans_a = false;
  bool trans_b = false;
  bool matvec = false;

  double flops() const {
    return 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  }
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const std::int64_t n : {64, 128, 256, 384, 512, 1000, 1023, 1024, 1025, 2048}) {
    all.push_back({.shape = "square", .size = std::to_string(n), .m = n, .n = n, .k = n});
  }
  for (const auto& [m, n, k] :
       {std::tuple<std::int64_t, std::int64_t, std::int64_t>{1024, 16, 1024},
        {16, 1024, 1024},
        {1024, 1024, 16}}) {
    all.push_back({.shape = "skinny",
                   .size = std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k),
                   .m = m,
                   .n = n,
                   .k = k});
  }
  all.push_back(
      {.shape = "trans_left", .size = "1024", .m = 1024, .n = 1024, .k = 1024, .trans_a = true});
  all.push_back(
      {.shape = "trans_right", .size = "1024", .m = 1024, .n = 1024, .k = 1024, .trans_b = true});
  all.push_back({.shape = "matvec", .size = "1024", .m = 1024, .n = 1, .k = 1024, .matvec = true});
  return all;
}

// The stored operands of one case, random in [-1, 1] from a fixed seed.
struct Operands {
  std::vector<float> a;
  std::vector<float> b;
  std::vector<float> c;
  std::int64_t lda;
  std::int64_t ldb;
  std::int64_t ldc;

  explicit Operands(const Case& shape)
      : a(static_cast<std::size_t>(shape.m * shape.k)),
        b(static_cast<std::size_t>(shape.k * shape.n)),
        c(static_cast<std::size_t>(shape.m * shape.n)),
        lda(shape.trans_a ? shape.k : shape.m),
        ldb(shape.trans_b ? shape.n : shape.k),
        ldc(shape.m) {
    std::mt19937 engine(20240613U);
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    for (float& x : a) x = uniform(engine);
    for (float& x : b) x = uniform(engine);
  }

  // The engine's views of the three matrices, in the case's orientation.
  gemm::ConstMatrixView left(const Case& shape) const {
    return shape.trans_a ? gemm::ConstMatrixView{a.data(), shape.m, shape.k, lda, 1}
                         : gemm::ConstMatrixView{a.data(), shape.m, shape.k, 1, lda};
  }
  gemm::ConstMatrixView right(const Case& shape) const {
    return shape.trans_b ? gemm::ConstMatrixView{b.data(), shape.k, shape.n, ldb, 1}
                         : gemm::ConstMatrixView{b.data(), shape.k, shape.n, 1, ldb};
  }
  gemm::MatrixView result(const Case& shape) { return {c.data(), shape.m, shape.n, 1, ldc}; }
};

// Descriptors with 1-based indices, as the program writes them.
MatrixDescriptor describe(const gemm::ConstMatrixView& view) {
  return test_support::describe_one_based(view.data, view.rows, view.cols, view.row_step,
                                          view.col_step);
}

using Product = std::function<void(const Case&, Operands&)>;

struct Implementation {
  std::string name;
  Product run;
};

void run_ours(const Case& shape, Operands& x) {
  if (shape.matvec) {
    const MatrixDescriptor result = test_support::describe_one_based_vector(x.c.data(), shape.m);
    const MatrixDescriptor left = describe(x.left(shape));
    const MatrixDescriptor right = test_support::describe_one_based_vector(x.b.data(), shape.k);
    general_product(&result, &left, &right, 0, 0, nullptr);
  } else {
    const gemm::MatrixView c = x.result(shape);
    const MatrixDescriptor result =
        describe(gemm::ConstMatrixView{c.data, c.rows, c.cols, c.row_step, c.col_step});
    const MatrixDescriptor left = describe(x.left(shape));
    const MatrixDescriptor right = describe(x.right(shape));
    general_product(&result, &left, &right, 0, 0, nullptr);
  }
}

// A peer's product for a case, through its adapter's sgemm and sgemv.
using PeerSgemm = void (*)(bool, bool, std::int64_t, std::int64_t, std::int64_t, const float*,
                           std::int64_t, const float*, std::int64_t, float*, std::int64_t);
using PeerSgemv = void (*)(std::int64_t, std::int64_t, const float*, std::int64_t, const float*,
                           float*);

// Adds the peer's series, or records why it is skipped (a non-empty error).
void add_peer(std::vector<Implementation>& all, const std::string& name, const PeerInfo& info,
              const std::string& error, PeerSgemm sgemm, PeerSgemv sgemv) {
  benchmark::AddCustomContext(name, info.details);
  if (!error.empty()) {
    benchmark::AddCustomContext(name + "_skipped", error);
    return;
  }
  all.push_back({name, [sgemm, sgemv](const Case& shape, Operands& x) {
                   if (shape.matvec) {
                     sgemv(shape.m, shape.k, x.a.data(), x.lda, x.b.data(), x.c.data());
                   } else {
                     sgemm(shape.trans_a, shape.trans_b, shape.m, shape.n, shape.k, x.a.data(),
                           x.lda, x.b.data(), x.ldb, x.c.data(), x.ldc);
                   }
                 }});
}

std::vector<Implementation> implementations() {
  std::vector<Implementation> all;
  all.push_back({"ours", run_ours});
  // The engine with each instruction set this CPU runs; the portable one,
  // whose fused multiply-adds are emulated (many times slower), only where it
  // is the best this CPU has.
  for (const gemm::Isa* isa : gemm::all_isas()) {
    if (!isa->supported() || (isa == &gemm::kIsaSse2 && &gemm::best_isa() != isa)) continue;
    all.push_back({std::string("sgemm_") + isa->name, [isa](const Case& shape, Operands& x) {
                     gemm::sgemm(x.result(shape), x.left(shape), x.right(shape), *isa);
                   }});
  }
  [[maybe_unused]] std::string error;
#ifdef MATBENCH_HAVE_OPENBLAS
  const PeerInfo openblas_info = openblas::init(error);
  add_peer(all, "openblas", openblas_info, error, openblas::sgemm, openblas::sgemv);
#endif
#ifdef MATBENCH_HAVE_BLIS
  error.clear();
  add_peer(all, "blis", blis::init(), error, blis::sgemm, blis::sgemv);
  error.clear();
  // BLIS's own choice is not always its fastest: on Zen 4 it runs zen3, and
  // its skx is faster when k is small, much slower for small and skinny ones.
  const PeerInfo blis_skx_info = blis::init_skx(error);
  add_peer(all, "blis_skx", blis_skx_info, error, blis::skx_sgemm, blis::skx_sgemv);
#endif
#ifdef MATBENCH_HAVE_ONEDNN
  error.clear();
  const PeerInfo onednn_info = onednn::init(error);
  add_peer(all, "onednn", onednn_info, error, onednn::sgemm, onednn::sgemv);
#endif
#ifdef MATBENCH_HAVE_EIGEN
  error.clear();
  add_peer(all, "eigen", eigen::init(), error, eigen::sgemm, eigen::sgemv);
#endif
  return all;
}

// Checks a spread of result elements against the tests' double-precision
// reference and acceptance rule, so a series that computes the wrong thing is
// reported instead of timed.
bool plausible(const Case& shape, const Operands& x) {
  const gemm::ConstMatrixView a = x.left(shape);
  const gemm::ConstMatrixView b = x.right(shape);
  constexpr std::int64_t samples = 7;
  for (std::int64_t si = 0; si < samples; ++si) {
    for (std::int64_t sj = 0; sj < samples; ++sj) {
      const std::int64_t i = si * (shape.m - 1) / (samples - 1);
      const std::int64_t j = sj * (shape.n - 1) / (samples - 1);
      const float got = x.c[static_cast<std::size_t>(i + j * x.ldc)];
      if (!test_support::accepts(test_support::element(a, b, i, j, shape.k), got)) return false;
    }
  }
  return true;
}

// Runs one 512 × 512 product by every implementation before anything is
// timed, so each series is measured in the state of a program that has used
// its library before. OpenBLAS 0.3.21 needs it: in a process that has not yet
// made a product of order 384 or more, it runs orders up to 256 several times
// slower than afterwards, which would make its small cases depend on which
// benchmarks ran before them.
void warm_up(const std::vector<Implementation>& impls) {
  const Case shape{.shape = "square", .size = "512", .m = 512, .n = 512, .k = 512};
  Operands operands(shape);
  for (const Implementation& impl : impls) impl.run(shape, operands);
}

void register_products() {
  const std::vector<Implementation> impls = implementations();
  warm_up(impls);
  for (const Case& shape : cases()) {
    // One set of operands per case, made on first use and shared by its series.
    auto operands = std::make_shared<std::unique_ptr<Operands>>();
    for (const Implementation& impl : impls) {
      const std::string name = shape.shape + "/" + shape.size + "/" + impl.name;
      auto checked = std::make_shared<bool>(false);
      benchmark::RegisterBenchmark(
          name.c_str(),
          [shape, operands, checked, run = impl.run](benchmark::State& state) {
            if (!*operands) *operands = std::make_unique<Operands>(shape);
            Operands& x = **operands;
            if (!*checked) {
              try {
                run(shape, x);
              } catch (const std::exception& error) {
                const std::string message = std::string("the product threw: ") + error.what();
                state.SkipWithError(message.c_str());
                return;
              }
              if (!plausible(shape, x)) {
                state.SkipWithError("the product is wrong");
                return;
              }
              *checked = true;
            }
            for (auto _ : state) {
              run(shape, x);
              benchmark::DoNotOptimize(x.c.data());
              benchmark::ClobberMemory();
            }
            state.counters["GFLOPS"] = benchmark::Counter(
                shape.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
          })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// GFLOPS is the rate of the fastest probe call: the core's FMA throughput.
// Anything else on the machine (a busy host, a descheduled or slowed vCPU)
// only ever makes a call slower, and on a shared host such spells last long
// enough to drag a mean well below the peak. GFLOPS_mean is the mean rate.
void BM_fma_peak(benchmark::State& state, const FmaPeakProbe& probe) {
  const float seed = 1e-3F;
  double fastest = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    float value = probe.run(seed);
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(value);
    fastest = std::min(fastest, std::chrono::duration<double>(stop - start).count());
  }
  const double gflop = static_cast<double>(probe.flops) * 1e-9;
  state.counters["GFLOPS"] = gflop / fastest;
  state.counters["GFLOPS_mean"] =
      benchmark::Counter(gflop, benchmark::Counter::kIsIterationInvariantRate);
}

// The model name from /proc/cpuinfo, with its family and model numbers, which
// tell the microarchitecture where a hypervisor shortens the name.
std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::string name = "unknown CPU";
  std::string family;
  std::string model;
  while (std::getline(cpuinfo, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t start = line.find_first_not_of(' ', colon + 1);
    const std::string value = start == std::string::npos ? "" : line.substr(start);
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    if (key == "model name") name = value;
    if (key == "cpu family") family = value;
    if (key == "model") model = value;
  }
  if (!family.empty() && !model.empty()) name += " (family " + family + ", model " + model + ")";
  return name;
}

}  // namespace
}  // namespace matbench::bench

int main(int argc, char** argv) {
  using namespace matbench::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("cpu_model", cpu_model());
  std::string kernels;
  for (const matbench::gemm::Isa* isa : matbench::gemm::all_isas()) {
    if (isa->supported()) kernels += kernels.empty() ? isa->name : std::string(" ") + isa->name;
  }
  benchmark::AddCustomContext("kernels", kernels);
  benchmark::AddCustomContext("best_kernel", matbench::gemm::best_isa().name);
  for (const FmaPeakProbe& probe : fma_peak_probes()) {
    if (!probe.supported()) continue;
    const std::string name = "BM_fma_peak/" + std::to_string(probe.bits);
    benchmark::RegisterBenchmark(name.c_str(), BM_fma_peak, probe)->UseRealTime();
  }
  register_products();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
