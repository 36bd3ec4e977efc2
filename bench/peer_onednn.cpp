// oneDNN through dnnl_sgemm, its BLAS-like product, which takes row-major
// matrices: a column-major m×n result is read by it as the row-major n×m
// transpose, so c = op(a)·op(b) is computed as cᵀ = op(b)ᵀ·op(a)ᵀ, with the
// operands swapped and each keeping its own transpose flag.
#include <dlfcn.h>
#include <oneapi/dnnl/dnnl.h>
#include <oneapi/dnnl/dnnl_debug.h>

#include <stdexcept>
#include <string>

#include "bench/peers.hpp"

namespace matbench::bench::onednn {

namespace {

char op(bool trans) { return trans ? 'T' : 'N'; }

std::string runtime_name(unsigned runtime) {
  switch (runtime) {
    case DNNL_RUNTIME_SEQ:
      return "sequential";
    case DNNL_RUNTIME_OMP:
      return "OpenMP";
    case DNNL_RUNTIME_TBB:
      return "TBB";
    case DNNL_RUNTIME_THREADPOOL:
      return "threadpool";
    default:
      return "runtime " + std::to_string(runtime);
  }
}

}  // namespace

std::string use_one_thread() {
  const unsigned runtime = dnnl_version()->cpu_runtime;
  if (runtime == DNNL_RUNTIME_SEQ) return {};
  if (runtime != DNNL_RUNTIME_OMP) {
    return "oneDNN uses the " + runtime_name(runtime) +
           " runtime, which cannot be set to one thread";
  }
  // The OpenMP build sizes its parallel regions by the calling thread's
  // omp_get_max_threads(). The OpenMP runtime comes in with libdnnl, so its
  // entry point is looked up there rather than linked by the benchmark.
  using SetThreads = void (*)(int);
  using GetThreads = int (*)();
  auto* set_threads = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  auto* get_threads = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
  if (set_threads == nullptr || get_threads == nullptr) {
    return "oneDNN uses OpenMP, but omp_set_num_threads is not in the process";
  }
  set_threads(1);
  if (get_threads() != 1) return "omp_set_num_threads(1) left more than one thread";
  return {};
}

PeerInfo init(std::string& error) {
  error = use_one_thread();
  const dnnl_version_t* version = dnnl_version();
  std::string details = std::to_string(version->major) + "." + std::to_string(version->minor) +
                        "." + std::to_string(version->patch) + ", " +
                        runtime_name(version->cpu_runtime) + ", isa " +
                        dnnl_cpu_isa2str(dnnl_get_effective_cpu_isa());
  return {.name = "onednn", .details = details};
}

void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc) {
  const dnnl_status_t status =
      dnnl_sgemm(op(trans_b), op(trans_a), n, m, k, 1.0F, b, ldb, a, lda, 0.0F, c, ldc);
  if (status != dnnl_success) {
    throw std::runtime_error(std::string("dnnl_sgemm: ") + dnnl_status2str(status));
  }
}

void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y) {
  // y is the m×1 product a·x; x is a k×1 operand whose leading dimension is k.
  sgemm(false, false, m, 1, k, a, lda, x, k, y, m);
}

}  // namespace matbench::bench::onednn
