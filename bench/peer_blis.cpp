// BLIS through its typed bli_* API, which (unlike its CBLAS layer) no other
// library in the benchmark exports.
#include <blis.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench/peers.hpp"
#include "kernels/gemm/engine/cpu_features.hpp"

namespace matbench::bench::blis {

namespace {

trans_t op(bool trans) { return trans ? BLIS_TRANSPOSE : BLIS_NO_TRANSPOSE; }

// BLIS takes non-const pointers for read-only operands and scalars.
float* writable(const float* p) { return const_cast<float*>(p); }

constexpr const char* arch_variable = "BLIS_ARCH_TYPE";
constexpr const char* no_avx512f =
    "the CPU (or its operating system) does not run AVX-512F, which skx needs";

// Who chose the configuration BLIS runs: BLIS itself unless the user set the
// variable, which BLIS reads once, when it initialises.
std::string chooser() {
  if (const char* forced = std::getenv(arch_variable); forced != nullptr) {
    return std::string(arch_variable) + "=" + forced + " from the environment";
  }
  return "BLIS's own choice";
}

// The configuration's single-precision micro-tile, which tells its kernels
// apart (skx 32 × 12, zen3 and haswell 6 × 16).
std::string micro_tile(cntx_t* context) {
  return "sgemm micro-tile " +
         std::to_string(bli_cntx_get_blksz_def_dt(BLIS_FLOAT, BLIS_MR, context)) + " x " +
         std::to_string(bli_cntx_get_blksz_def_dt(BLIS_FLOAT, BLIS_NR, context));
}

// skx's native context in BLIS's kernel structure, looked up once (BLIS
// initialises first), or null. Only the static libblis has bli_gks_lookup_id:
// the shared one does not export it.
cntx_t* skx_context() {
#if defined(MATBENCH_BLIS_STATIC) && defined(BLIS_CONFIG_SKX)
  static cntx_t* const context = [] {
    bli_init();
    cntx_t** const contexts = bli_gks_lookup_id(BLIS_ARCH_SKX);
    return contexts == nullptr ? nullptr : contexts[BLIS_NAT];
  }();
  return context;
#else
  return nullptr;
#endif
}

// Why skx_context() is null, or empty.
std::string skx_missing() {
#if !defined(MATBENCH_BLIS_STATIC)
  return "this build links the shared libblis, which does not export bli_gks_lookup_id; "
         "configure with MATBENCH_BLIS_LIBRARY set to libblis.a";
#elif !defined(BLIS_CONFIG_SKX)
  return "this BLIS was built without its skx configuration";
#else
  return skx_context() == nullptr ? "BLIS registered no skx context" : "";
#endif
}

// skx's context where its kernels can run, else throws std::runtime_error.
cntx_t* checked_skx_context() {
  if (!gemm::cpu_has_avx512f()) throw std::runtime_error(std::string("BLIS skx: ") + no_avx512f);
  cntx_t* const context = skx_context();
  if (context == nullptr) throw std::runtime_error("BLIS skx: " + skx_missing());
  return context;
}

void sgemm_in(cntx_t* context, bool trans_a, bool trans_b, std::int64_t m, std::int64_t n,
              std::int64_t k, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
              float* c, std::int64_t ldc) {
  float one = 1.0F;
  float zero = 0.0F;
  // A null context is the configuration BLIS chose; a null runtime, its
  // global thread settings.
  bli_sgemm_ex(op(trans_a), op(trans_b), m, n, k, &one, writable(a), 1, lda, writable(b), 1, ldb,
               &zero, c, 1, ldc, context, nullptr);
}

void sgemv_in(cntx_t* context, std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
              const float* x, float* y) {
  float one = 1.0F;
  float zero = 0.0F;
  bli_sgemv_ex(BLIS_NO_TRANSPOSE, BLIS_NO_CONJUGATE, m, k, &one, writable(a), 1, lda, writable(x),
               1, &zero, y, 1, context, nullptr);
}

}  // namespace

PeerInfo init() {
  bli_init();
  bli_thread_set_num_threads(1);
  return {.name = "blis",
          .details = std::string(bli_info_get_version_str()) + ", arch " +
                     bli_arch_string(bli_arch_query_id()) + " (" + chooser() + "), " +
                     micro_tile(bli_gks_query_cntx())};
}

PeerInfo init_skx(std::string& error) {
  PeerInfo info{.name = "blis_skx", .details = "skx, not run"};
  if (!gemm::cpu_has_avx512f()) {
    error = no_avx512f;
    return info;
  }
  bli_init();
  bli_thread_set_num_threads(1);
  if (bli_arch_query_id() == BLIS_ARCH_SKX) {
    error = "BLIS runs skx already (" + chooser() + "): the blis series is skx";
    return info;
  }
  error = skx_missing();
  if (!error.empty()) return info;
  info.details = std::string(bli_info_get_version_str()) +
                 ", arch skx through bli_sgemm_ex / bli_sgemv_ex with skx's context, beside " +
                 bli_arch_string(bli_arch_query_id()) + ", " + micro_tile(skx_context());
  return info;
}

void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc) {
  sgemm_in(nullptr, trans_a, trans_b, m, n, k, a, lda, b, ldb, c, ldc);
}

void sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
           float* y) {
  sgemv_in(nullptr, m, k, a, lda, x, y);
}

void skx_sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
               std::int64_t ldc) {
  sgemm_in(checked_skx_context(), trans_a, trans_b, m, n, k, a, lda, b, ldb, c, ldc);
}

void skx_sgemv(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
               float* y) {
  sgemv_in(checked_skx_context(), m, k, a, lda, x, y);
}

}  // namespace matbench::bench::blis
