// The cost of reading the CPU, cold, in a fresh process.
//
//   matbench_cpu_detection QUERY...
//
// QUERY: avx512f | avx2_fma | caches | best_isa   (the engine's cached queries)
//        pass_cpuid      one uncached CPUID pass, feature words from CPUID
//        pass_start_up   the same with the feature words glibc read at start-up
//
// Calls each query once, in the order given, and prints its name and the
// seconds it took (std::chrono::steady_clock). Under a hypervisor every CPUID
// instruction traps, so the first of the engine's queries pays for the
// detection the engine's first product would; the later ones show what is
// left once it is cached.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace {

namespace gemm = matbench::gemm;

// Runs one query; false for an unknown name. The answer goes to `sink`, so
// that the call is not dropped.
bool run_query(std::string_view name, long& sink) {
  if (name == "avx512f") {
    sink += gemm::cpu_has_avx512f() ? 1 : 0;
  } else if (name == "avx2_fma") {
    sink += gemm::cpu_has_avx2_fma() ? 1 : 0;
  } else if (name == "caches") {
    sink += gemm::cpu_caches_detected() ? gemm::cpu_caches().l1d : 0;
  } else if (name == "best_isa") {
    sink += static_cast<long>(std::string_view(gemm::best_isa().name).size());
  } else if (name == "pass_cpuid") {
    sink += gemm::read_cpuid(gemm::hardware_cpuid, std::nullopt).caches.l1d;
  } else if (name == "pass_start_up") {
    sink += gemm::read_cpuid(gemm::hardware_cpuid, gemm::start_up_feature_words()).caches.l1d;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(
        "usage: matbench_cpu_detection "
        "avx512f|avx2_fma|caches|best_isa|pass_cpuid|pass_start_up...\n",
        stderr);
    return 2;
  }
  long sink = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    const auto start = std::chrono::steady_clock::now();
    const bool known = run_query(name, sink);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!known) {
      std::fprintf(stderr, "matbench_cpu_detection: unknown query '%s'\n", argv[i]);
      return 2;
    }
    std::printf("%s %.9f\n", argv[i], seconds);
  }
  return sink < 0 ? 1 : 0;
}
