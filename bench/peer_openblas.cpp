// OpenBLAS through its CBLAS interface.
#include <cblas.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "bench/peers.hpp"

namespace matbench::bench::openblas {

namespace {

// blasint is 32 bits wide unless OpenBLAS was built with its 64-bit interface, so sizes and
// leading dimensions must fit the build's width.
blasint to_blas(std::int64_t value) { return static_cast<blasint>(value); }

CBLAS_TRANSPOSE op(bool trans) { return trans ? CblasTrans : CblasNoTrans; }

// The shared object a function of ours resolves to at run time.
std::string library_of(void (*function)()) {
  Dl_info info{};
  // dladdr returns 0 on failure, unlike most C calls; either failure gives an empty path.
  if (dladdr(reinterpret_cast<void*>(function), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

}  // namespace

PeerInfo init(std::string& error) {
  // sgemm and sgemv below never set the thread count, so init must run before them.
  openblas_set_num_threads(1);
  std::string details = std::string(openblas_get_config()) + ", core " + openblas_get_corename();
  if (const char* forced = std::getenv("OPENBLAS_CORETYPE"); forced != nullptr) {
    details += std::string(", OPENBLAS_CORETYPE=") + forced;
  }
  // libblis exports cblas_sgemm too; only the first library loaded provides it.
  const std::string sgemm_library = library_of(reinterpret_cast<void (*)()>(&cblas_sgemm));
  // openblas_get_config is OpenBLAS's own symbol, so its address marks the library cblas_sgemm
  // should share.
  const std::string own_library = library_of(reinterpret_cast<void (*)()>(&openblas_get_config));
  // error is written only on a mismatch, so the caller must pass it in empty.
  if (sgemm_library != own_library) {
    error = "cblas_sgemm resolves to " + sgemm_library + ", not " + own_library;
  }
  return {.name = "openblas", .details = details};
}

void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc) {
  // Beta is 0, so c is overwritten and its old contents do not matter.
  cblas_sgemm(CblasColMajor, op(trans_a), op(trans_b), to_blas(m), to_blas(n), to_blas(k), 1.0F, a,
              to_blas(lda), b, to_blas(ldb), 0.0F, c, to_blas(ldc));
}

void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y) {
  // Both strides are 1: x holds k contiguous elements and y receives m.
  cblas_sgemv(CblasColMajor, CblasNoTrans, to_blas(m), to_blas(k), 1.0F, a, to_blas(lda), x, 1,
              0.0F, y, 1);
}

}  // namespace matbench::bench::openblas
