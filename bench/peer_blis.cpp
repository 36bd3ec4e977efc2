// BLIS through its typed bli_* API, which (unlike its CBLAS layer) no other
// library in the benchmark exports.
#include <blis.h>

#include <cstdlib>
#include <string>

#include "bench/peers.hpp"
#include "kernels/gemm/engine/cpu_features.hpp"

namespace matbench::bench::blis {

namespace {

trans_t op(bool trans) { return trans ? BLIS_TRANSPOSE : BLIS_NO_TRANSPOSE; }

// BLIS takes non-const pointers for read-only operands and scalars.
float* writable(const float* p) { return const_cast<float*>(p); }

constexpr const char* arch_variable = "BLIS_ARCH_TYPE";

// Whether choose_configuration() asked BLIS for skx.
bool skx_asked = false;

}  // namespace

std::string choose_configuration() {
  if (const char* forced = std::getenv(arch_variable); forced != nullptr) {
    return std::string(arch_variable) + "=" + forced + " from the environment";
  }
  if (!gemm::cpu_has_avx512f()) return "BLIS's own choice";
  // BLIS reads the variable once, when it initialises, as the number of a
  // configuration in its arch_t.
  const std::string skx = std::to_string(BLIS_ARCH_SKX);
  if (setenv(arch_variable, skx.c_str(), 0) != 0) return "BLIS's own choice";
  skx_asked = true;
  return std::string(arch_variable) + "=" + skx + " (skx), set by the bench on this AVX-512F CPU";
}

std::string configuration_mismatch() {
  if (!skx_asked) return {};
  const arch_t arch = bli_arch_query_id();
  if (arch == BLIS_ARCH_SKX) return {};
  return std::string("BLIS runs ") + bli_arch_string(arch) + ", not the skx the bench asked for";
}

PeerInfo init() {
  const std::string chosen = choose_configuration();
  bli_init();
  bli_thread_set_num_threads(1);
  return {.name = "blis",
          .details = std::string(bli_info_get_version_str()) + ", arch " +
                     bli_arch_string(bli_arch_query_id()) + " (" + chosen + ")"};
}

void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc) {
  float one = 1.0F;
  float zero = 0.0F;
  bli_sgemm(op(trans_a), op(trans_b), m, n, k, &one, writable(a), 1, lda, writable(b), 1, ldb,
            &zero, c, 1, ldc);
}

void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y) {
  float one = 1.0F;
  float zero = 0.0F;
  bli_sgemv(BLIS_NO_TRANSPOSE, BLIS_NO_CONJUGATE, m, k, &one, writable(a), 1, lda, writable(x), 1,
            &zero, y, 1);
}

}  // namespace matbench::bench::blis
