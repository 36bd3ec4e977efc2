// Thin adapters over the peer BLAS libraries used as yardsticks.
//
// Each library lives in its own translation unit: OpenBLAS's cblas.h and the
// CBLAS part of blis.h declare the same names with different types, and both
// libraries export cblas_sgemm, so BLIS is reached only through its own bli_*
// API; oneDNN is reached through dnnl_sgemm, and Eigen, a header library,
// through its own products, in a file built for the build machine's CPU. All
// matrices here are column major with the given leading dimension; trans_a /
// trans_b read that operand as the transpose of what is stored.
#pragma once

#include <cstdint>
#include <string>

namespace matbench::bench {

struct PeerInfo {
  std::string name;     // "openblas", "blis", "blis_skx", "onednn" or "eigen"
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
// BLIS in the configuration it chooses for this CPU (zen3 on Zen 4), or in the
// one a user's BLIS_ARCH_TYPE names. One thread, then the version, the
// configuration, who chose it and its sgemm micro-tile.
PeerInfo init();
void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc);
void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y);

// BLIS's AVX-512 configuration, skx, in the same process as the one BLIS
// chose: skx_sgemm and skx_sgemv pass skx's context to BLIS's expert API.
// An empty error means the series is worth running: the CPU runs AVX-512F,
// BLIS chose another configuration, and skx is built into this BLIS and
// reachable (the static libblis); otherwise it says which is missing.
PeerInfo init_skx(std::string& error);
// As sgemm and sgemv, in skx. The first call initialises BLIS if need be;
// they throw std::runtime_error where skx's kernels cannot run.
void skx_sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
               std::int64_t ldc);
void skx_sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
               float* y);
}  // namespace blis
#endif

#ifdef MATBENCH_HAVE_ONEDNN
namespace onednn {
// Confines the library to the calling thread before its first product. An
// empty result means it will run on that thread alone; otherwise it says why
// it cannot be confined.
std::string use_one_thread();
// use_one_thread(), then the version, threading runtime and instruction set
// the library picked. An empty error means the adapter may be used.
PeerInfo init(std::string& error);
// As openblas::sgemm; throws std::runtime_error if the library reports an error.
void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc);
// y ← a·x with a m×k, as a product with n = 1 (the library has no sgemv).
void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y);
}  // namespace onednn
#endif

#ifdef MATBENCH_HAVE_EIGEN
namespace eigen {
// The version and the instruction sets Eigen was compiled for; it needs no
// set-up and runs on the calling thread.
PeerInfo init();
void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc);
void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y);
}  // namespace eigen
#endif

}  // namespace matbench::bench
