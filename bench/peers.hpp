// Thin adapters over the peer BLAS libraries used as yardsticks.
//
// Each library lives in its own translation unit: OpenBLAS's cblas.h and the
// CBLAS part of blis.h declare the same names with different types, and both
// libraries export cblas_sgemm, so BLIS is reached only through its own bli_*
// API. All matrices here are column major with the given leading dimension;
// trans_a / trans_b read that operand as the transpose of what is stored.
#pragma once

#include <cstdint>
#include <string>

namespace matbench::bench {

struct PeerInfo {
  std::string name;     // "openblas" or "blis"
  std::string details;  // version, kernel or architecture the library picked
};

#ifdef MATBENCH_HAVE_OPENBLAS
namespace openblas {
// Forces one thread and reports what the library chose. An empty error means
// cblas_sgemm resolves into libopenblas and the adapter may be used.
PeerInfo init(std::string& error);
// c ← op(a)·op(b); a is m×k after op, b is k×n after op, c is m×n.
void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc);
// y ← a·x with a m×k.
void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y);
}  // namespace openblas
#endif

#ifdef MATBENCH_HAVE_BLIS
namespace blis {
PeerInfo init();
void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc);
void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y);
}  // namespace blis
#endif

}  // namespace matbench::bench
