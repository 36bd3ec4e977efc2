// Eigen through its expression templates: the caller's column-major arrays
// are mapped in place (Map with the leading dimension as OuterStride) and the
// product is written with noalias(), so Eigen neither copies the operands nor
// evaluates into a temporary. This file alone is built for the build machine's
// own instruction sets, as Eigen's users build it, and without OpenMP, so the
// product runs on the calling thread.
// GCC 12 takes the deliberately undefined vector of its own
// _mm512_undefined_ps(), which Eigen's AVX-512 transposes reach, for an
// uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Core>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <string>

#include "bench/peers.hpp"

namespace matbench::bench::eigen {

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using Vector = Eigen::Matrix<float, Eigen::Dynamic, 1>;
using ConstMatrixMap = Eigen::Map<const Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using MatrixMap = Eigen::Map<Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;

// A stored rows × cols matrix whose columns start ld elements apart.
ConstMatrixMap stored(const float* data, std::int64_t rows, std::int64_t cols, std::int64_t ld) {
  return {data, rows, cols, Eigen::OuterStride<>(ld)};
}

}  // namespace

PeerInfo init() {
  return {.name = "eigen",
          .details = std::to_string(EIGEN_WORLD_VERSION) + "." +
                     std::to_string(EIGEN_MAJOR_VERSION) + "." +
                     std::to_string(EIGEN_MINOR_VERSION) + ", " +
                     Eigen::SimdInstructionSetsInUse() + ", one thread (no OpenMP)"};
}

void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc) {
  const ConstMatrixMap a_stored = trans_a ? stored(a, k, m, lda) : stored(a, m, k, lda);
  const ConstMatrixMap b_stored = trans_b ? stored(b, n, k, ldb) : stored(b, k, n, ldb);
  MatrixMap result(c, m, n, Eigen::OuterStride<>(ldc));
  // Each combination is its own expression type, so each gets its own line.
  if (trans_a && trans_b) {
    result.noalias() = a_stored.transpose() * b_stored.transpose();
  } else if (trans_a) {
    result.noalias() = a_stored.transpose() * b_stored;
  } else if (trans_b) {
    result.noalias() = a_stored * b_stored.transpose();
  } else {
    result.noalias() = a_stored * b_stored;
  }
}

void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y) {
  Eigen::Map<Vector> result(y, m);
  result.noalias() = stored(a, m, k, lda) * Eigen::Map<const Vector>(x, k);
}

}  // namespace matbench::bench::eigen
