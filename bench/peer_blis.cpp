// BLIS through its typed bli_* API, which (unlike its CBLAS layer) no other
// library in the benchmark exports.
#include <blis.h>

#include <string>

#include "bench/peers.hpp"

namespace matbench::bench::blis {

namespace {

trans_t op(bool trans) { return trans ? BLIS_TRANSPOSE : BLIS_NO_TRANSPOSE; }

// BLIS takes non-const pointers for read-only operands and scalars.
float* writable(const float* p) { return const_cast<float*>(p); }

}  // namespace

PeerInfo init() {
  bli_thread_set_num_threads(1);
  return {.name = "blis",
          .details = std::string(bli_info_get_version_str()) + ", arch " +
                     bli_arch_string(bli_arch_query_id())};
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
