// Runs one product a fixed number of times through the engine's plan, with
// parts of the plan optionally changed, so that two choices can be compared
// as whole processes (hyperfine, /usr/bin/time -v) in paired runs:
//
//   matbench_plan_runner M N K REPEATS [name=value ...]
//
// A (M × K, column-major, leading dimension lda) times B (K × N, column-major)
// into C (M × N). Names: lda (default M), a (A's source: packed, in_place,
// packed_while_used), b (B's source: packed_on_first_use, packed_per_group,
// packed_per_block, in_place), mc, kc, nc (block sizes; mc a multiple of the
// tile's mr and nc of its nr), isa and tile (the kernels the plan is made for,
// by name; the fastest instruction set and the plan's tile by default). A small
// product the plan runs unpacked runs blocked when its blocks or sources are
// changed.
// Prints the plan it ran and the GFLOP/s of the whole loop on stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/gemm/engine/sgemm.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace {

using matbench::gemm::ASource;
using matbench::gemm::BSource;

int usage() {
  std::fputs(
      "usage: matbench_plan_runner M N K REPEATS [lda=L] [a=packed|in_place|packed_while_used]\n"
      "       [b=packed_on_first_use|packed_per_group|packed_per_block|in_place]\n"
      "       [mc=..] [kc=..] [nc=..] [isa=NAME] [tile=NAME]\n",
      stderr);
  return 2;
}

bool parse_source(std::string_view v, ASource& out) {
  if (v == "packed")
    out = ASource::packed;
  else if (v == "in_place")
    out = ASource::in_place;
  else if (v == "packed_while_used")
    out = ASource::packed_while_used;
  else
    return false;
  return true;
}

bool parse_source(std::string_view v, BSource& out) {
  if (v == "packed_on_first_use")
    out = BSource::packed_on_first_use;
  else if (v == "packed_per_group")
    out = BSource::packed_per_group;
  else if (v == "packed_per_block")
    out = BSource::packed_per_block;
  else if (v == "in_place")
    out = BSource::in_place;
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::int64_t m = std::atoll(argv[1]);
  const std::int64_t n = std::atoll(argv[2]);
  const std::int64_t k = std::atoll(argv[3]);
  const std::int64_t repeats = std::atoll(argv[4]);
  if (m <= 0 || n <= 0 || k <= 0 || repeats <= 0) return usage();

  std::int64_t lda = m;
  std::vector<std::string_view> changes(argv + 5, argv + argc);
  for (const std::string_view change : changes) {
    if (change.starts_with("lda=")) lda = std::atoll(change.substr(4).data());
  }
  if (lda < m) return usage();

  std::vector<float> a(static_cast<std::size_t>(lda * k));
  std::vector<float> b(static_cast<std::size_t>(k * n));
  std::vector<float> c(static_cast<std::size_t>(m * n));
  std::mt19937 engine(1U);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  for (float& x : a) x = uniform(engine);
  for (float& x : b) x = uniform(engine);
  const matbench::gemm::MatrixView cv{c.data(), m, n, 1, m};
  const matbench::gemm::ConstMatrixView av{a.data(), m, k, 1, lda};
  const matbench::gemm::ConstMatrixView bv{b.data(), k, n, 1, k};

  // isa= and tile= choose the kernels the plan is made for; the other
  // changes edit the plan made.
  const matbench::gemm::Isa* isa = &matbench::gemm::best_isa();
  const matbench::gemm::TileKernel* tile = nullptr;
  for (const std::string_view change : changes) {
    if (change.starts_with("isa=")) isa = matbench::gemm::find_isa(change.substr(4));
    if (isa == nullptr || !isa->supported()) return usage();
  }
  for (const std::string_view change : changes) {
    if (!change.starts_with("tile=")) continue;
    tile = nullptr;
    for (const matbench::gemm::TileKernel* t : isa->tiles) {
      if (change.substr(5) == t->name) tile = t;
    }
    if (tile == nullptr) return usage();
  }
  matbench::gemm::Plan plan = matbench::gemm::plan_for(*isa, cv, av, bv, tile);
  // The unpacked route has no blocks or sources to change: a plan changed in
  // them runs the blocked route, from blocks of the whole product.
  const auto edits_blocks = [](std::string_view change) {
    for (const std::string_view name : {"a=", "b=", "mc=", "kc=", "nc="}) {
      if (change.starts_with(name)) return true;
    }
    return false;
  };
  if (plan.route == matbench::gemm::Route::unpacked &&
      std::any_of(changes.begin(), changes.end(), edits_blocks)) {
    plan.route = matbench::gemm::Route::blocked;
    const std::int64_t mr = plan.tile->mr;
    const std::int64_t nr = plan.tile->nr;
    plan.blocks = {.mc = (m + mr - 1) / mr * mr, .kc = k, .nc = (n + nr - 1) / nr * nr};
  }
  for (const std::string_view change : changes) {
    const std::size_t eq = change.find('=');
    if (eq == std::string_view::npos) return usage();
    const std::string_view name = change.substr(0, eq);
    const std::string_view value = change.substr(eq + 1);
    const std::int64_t number = std::atoll(value.data());
    bool ok = true;
    if (name == "a")
      ok = parse_source(value, plan.a_source);
    else if (name == "b")
      ok = parse_source(value, plan.b_source);
    else if (name == "mc")
      plan.blocks.mc = number;
    else if (name == "kc")
      plan.blocks.kc = number;
    else if (name == "nc")
      plan.blocks.nc = number;
    else
      ok = name == "lda" || name == "isa" || name == "tile";
    if (!ok) return usage();
  }
  if (plan.route == matbench::gemm::Route::blocked &&
      (plan.blocks.kc <= 0 || plan.blocks.mc <= 0 || plan.blocks.mc % plan.tile->mr != 0 ||
       plan.blocks.nc <= 0 || plan.blocks.nc % plan.tile->nr != 0)) {
    return usage();
  }

  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t r = 0; r < repeats; ++r) matbench::gemm::run_plan(plan, *isa, cv, av, bv);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%s %s: mc %lld kc %lld nc %lld, A %d, B %d: %.1f GFLOP/s\n", isa->name,
               plan.tile != nullptr ? plan.tile->name : "-", static_cast<long long>(plan.blocks.mc),
               static_cast<long long>(plan.blocks.kc), static_cast<long long>(plan.blocks.nc),
               static_cast<int>(plan.a_source), static_cast<int>(plan.b_source),
               2e-9 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) *
                   static_cast<double>(repeats) / seconds);
  return 0;
}
