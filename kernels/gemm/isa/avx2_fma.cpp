// 256-bit AVX2 with fused multiply-add. Compiled with -mavx2 -mfma; the
// engine reaches it only after cpu_has_avx2_fma() said yes.

#include <immintrin.h>

#include <cstddef>

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

struct Avx2Fma {
  using Reg = __m256;
  static constexpr int width = 8;
  static constexpr int registers = 16;
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg r) { _mm256_storeu_ps(p, r); }
  static Reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static Reg mul_add(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static float scalar_mul_add(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  }
  using Mask = __m256i;
  static Mask first_lanes(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Reg load(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static void store(float* p, Reg r, Mask m) { _mm256_maskstore_ps(p, m, r); }
  // 8 × 8: unpacks of row pairs, shuffles of pairs of pairs within each
  // 128-bit lane, then the lanes exchanged.
  static void transpose(Reg (&r)[8]) {
    Reg t[8];
    for (std::size_t i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    // s[4h + c], 128-bit lane L: rows 4h .. 4h + 3 at column 4L + c.
    Reg s[8];
    for (std::size_t h = 0; h < 8; h += 4) {
      s[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
      s[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xEE);
      s[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
      s[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
    }
    for (std::size_t c = 0; c < 4; ++c) {
      r[c] = _mm256_permute2f128_ps(s[c], s[4 + c], 0x20);
      r[4 + c] = _mm256_permute2f128_ps(s[c], s[4 + c], 0x31);
    }
  }
};

// 16 × 6 first: 12 accumulators + 2 A registers + 1 broadcast = 15 of the 16
// ymm. Its C columns are 16 floats, one 64-byte line when aligned, so a tile
// of a C with a 4 KiB leading dimension takes six lines of one L1 set.
// 24 × 4 (12 accumulators + 3 A registers + 1 broadcast) serves narrow C, e.g.
// n = 16: four whole tiles instead of three tiles of six.
constexpr TileKernel kTiles[] = {
    make_tile<Avx2Fma, 2, 6>("avx2_fma_16x6"),
    make_tile<Avx2Fma, 3, 4>("avx2_fma_24x4"),
};

}  // namespace

constinit const Isa kIsaAvx2Fma = {
    .name = "avx2_fma",
    .requirement = "AVX2 and FMA, with the ymm state enabled by the OS",
    .supported = &cpu_has_avx2_fma,
    .tiles = kTiles,
    .gemv_columns = &gemv_columns<Avx2Fma>,
    .gemv_rows = &gemv_rows<Avx2Fma>,
};

}  // namespace matbench::gemm
