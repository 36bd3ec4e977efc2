// Sweeps of the blocked product's block sizes around the cache rule's values,
// for the fastest instruction set's preferred tile on this CPU:
//
//   matbench_block_sweep [Google Benchmark flags]
//
// Each benchmark is sweep_<block>/<value>/<n>: an n × n × n column-major
// product with that one block size changed and the others as the rule sets
// them (kc, mc, nc in turn), reporting GFLOPS. The "rule" context names the
// values the rule gave, and "caches" what the CPU reported.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/engine/sgemm.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace {

using matbench::gemm::BlockSizes;
using matbench::gemm::ConstMatrixView;
using matbench::gemm::MatrixView;
using matbench::gemm::Plan;

// Holds the operands of one order. The fixed seed gives equal orders equal inputs, so rates differ
// by block size and not by data. Each view has row step 1 and column step n, which puts element
// (i, j) at i + j * n.
struct Square {
  std::int64_t n;
  // Members are initialised in declaration order, and b and c take their length from a.size(), so
  // a must stay declared before them.
  std::vector<float> a, b, c;
  explicit Square(std::int64_t order)
      : n(order), a(static_cast<std::size_t>(order * order)), b(a.size()), c(a.size()) {
    std::mt19937 engine(7U);
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    for (float& x : a) x = uniform(engine);
    for (float& x : b) x = uniform(engine);
  }
  MatrixView cv() { return {c.data(), n, n, 1, n}; }
  ConstMatrixView av() const { return {a.data(), n, n, 1, n}; }
  ConstMatrixView bv() const { return {b.data(), n, n, 1, n}; }
};

// set is a plain function pointer, so callers can pass only lambdas that capture nothing. The
// benchmark body runs after this function returns, hence its captures are by value.
void register_sweep(const char* block, std::int64_t n, std::int64_t value,
                    void (*set)(BlockSizes&, std::int64_t)) {
  const std::string name =
      std::string("sweep_") + block + "/" + std::to_string(value) + "/" + std::to_string(n);
  benchmark::RegisterBenchmark(
      name.c_str(),
      [n, value, set](benchmark::State& state) {
        // One static serves every benchmark registered here, since they share this lambda. The
        // operands are rebuilt only when n changes, and the old ones are freed first: order 2048
        // alone takes 3 * 2048 * 2048 * 4 bytes, 48 MiB.
        static Square* square = nullptr;
        if (square == nullptr || square->n != n) {
          delete square;
          square = new Square(n);
        }
        const matbench::gemm::Isa& isa = matbench::gemm::best_isa();
        // The plan is made afresh on each entry, so an override never carries over to another
        // benchmark. set must follow plan_for, which supplies the other sizes, and both stay
        // outside the timed loop.
        Plan plan = matbench::gemm::plan_for(isa, square->cv(), square->av(), square->bv());
        set(plan.blocks, value);
        for (auto _ : state) {
          matbench::gemm::run_plan(plan, isa, square->cv(), square->av(), square->bv());
          benchmark::DoNotOptimize(square->c.data());
          benchmark::ClobberMemory();
        }
        // Counts 2n³ operations in units of 1e9: n = 1024 gives about 2.147 per iteration, so 50
        // ms per product reads as about 42.9 GFLOPS. UseRealTime makes the divisor wall-clock
        // time.
        state.counters["GFLOPS"] = benchmark::Counter(
            2e-9 * static_cast<double>(n * n * n), benchmark::Counter::kIsIterationInvariantRate);
      })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const matbench::gemm::Isa& isa = matbench::gemm::best_isa();
  const matbench::gemm::TileKernel& tile = *isa.tiles.front();
  const matbench::gemm::CacheSizes& caches = matbench::gemm::cpu_caches();
  const BlockSizes rule = matbench::gemm::block_sizes(tile, caches);
  benchmark::AddCustomContext("tile", tile.name);
  benchmark::AddCustomContext("rule", "mc " + std::to_string(rule.mc) + ", kc " +
                                          std::to_string(rule.kc) + ", nc " +
                                          std::to_string(rule.nc));
  benchmark::AddCustomContext("caches", "L1d " + std::to_string(caches.l1d) + ", L2 " +
                                            std::to_string(caches.l2) + ", L3 " +
                                            std::to_string(caches.l3));
  // With n outermost, benchmarks run in registration order change operands once, from 1024 to
  // 2048.
  for (const std::int64_t n : {1024, 2048}) {
    for (const std::int64_t kc : {128, 192, 256, 320, 384, 512}) {
      register_sweep("kc", n, kc, [](BlockSizes& b, std::int64_t v) { b.kc = v; });
    }
    for (const std::int64_t tiles : {4, 6, 9, 12, 18, 24}) {
      // mc is swept in whole multiples of mr, and the benchmark name shows the product: with mr =
      // 16, 12 tiles appear as 192.
      register_sweep("mc", n, tiles * tile.mr, [](BlockSizes& b, std::int64_t v) { b.mc = v; });
    }
    for (const std::int64_t panels : {32, 64, 128, 192, 256, 341, 512}) {
      register_sweep("nc", n, panels * tile.nr, [](BlockSizes& b, std::int64_t v) { b.nc = v; });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
