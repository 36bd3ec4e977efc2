// 512-bit AVX-512F. Compiled with -mavx512f -mavx2 -mfma -mprfchw; the engine reaches
// it only after cpu_has_avx512f() said yes (the CPU has AVX-512F and the OS
// saves the opmask and zmm state).

#include <immintrin.h>

#include <cstddef>

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

struct Avx512f {
  using Reg = __m512;
  static constexpr int width = 16;
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg r) { _mm512_storeu_ps(p, r); }
  static Reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static Reg mul_add(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static float scalar_mul_add(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  }
  using Mask = __mmask16;
  static constexpr bool mask_registers = true;
  static Mask first_lanes(int count) { return static_cast<Mask>((1U << count) - 1U); }
  static Reg load(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static void store(float* p, Reg r, Mask m) { _mm512_mask_storeu_ps(p, m, r); }
  // 16 × 16: unpacks of row pairs and of pairs of pairs within each 128-bit
  // lane, then a 4 × 4 transpose of the 128-bit lanes. Each step is the
  // zero-masked form with every lane kept, the same instruction as the plain
  // one, whose intrinsic hands GCC 12 an unset operand it warns about.
  static void transpose(Reg (&r)[16]) {
    constexpr __mmask16 kAll = 0xFFFF;
    constexpr __mmask8 kAllPairs = 0xFF;
    Reg t[16];
    for (std::size_t i = 0; i < 16; i += 2) {
      t[i] = _mm512_maskz_unpacklo_ps(kAll, r[i], r[i + 1]);
      t[i + 1] = _mm512_maskz_unpackhi_ps(kAll, r[i], r[i + 1]);
    }
    // Now t[4g + c], 128-bit lane L, holds rows 4g .. 4g + 3 at column 4L + c
    // once pairs of pairs are unpacked into r.
    for (std::size_t g = 0; g < 16; g += 4) {
      const auto pairs = [&](std::size_t i) { return _mm512_castps_pd(t[i]); };
      r[g] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAllPairs, pairs(g), pairs(g + 2)));
      r[g + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAllPairs, pairs(g), pairs(g + 2)));
      r[g + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAllPairs, pairs(g + 1), pairs(g + 3)));
      r[g + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAllPairs, pairs(g + 1), pairs(g + 3)));
    }
    for (std::size_t c = 0; c < 4; ++c) {
      const Reg low01 = _mm512_maskz_shuffle_f32x4(kAll, r[c], r[4 + c], 0x44);
      const Reg high01 = _mm512_maskz_shuffle_f32x4(kAll, r[c], r[4 + c], 0xEE);
      const Reg low23 = _mm512_maskz_shuffle_f32x4(kAll, r[8 + c], r[12 + c], 0x44);
      const Reg high23 = _mm512_maskz_shuffle_f32x4(kAll, r[8 + c], r[12 + c], 0xEE);
      t[c] = _mm512_maskz_shuffle_f32x4(kAll, low01, low23, 0x88);
      t[4 + c] = _mm512_maskz_shuffle_f32x4(kAll, low01, low23, 0xDD);
      t[8 + c] = _mm512_maskz_shuffle_f32x4(kAll, high01, high23, 0x88);
      t[12 + c] = _mm512_maskz_shuffle_f32x4(kAll, high01, high23, 0xDD);
    }
    for (std::size_t i = 0; i < 16; ++i) r[i] = t[i];
  }
};

// 32 × 12 first: 24 accumulators + 2 A registers + 1 broadcast = 27 of the
// 32 zmm, enough independent chains for two FMA ports of 4-cycle latency.
// 48 × 8 (24 accumulators + 3 A registers) serves narrow C, e.g. n = 8.
// 16 × 8 serves a C of few rows, whose B is read in place: its eight column
// streams keep to an 8-way L1 whatever B's leading dimension; and small
// products, which it pads least. 16 × 16 takes every column of a C of at most
// 16 at once, so that each A panel is read once.
constexpr TileKernel kTiles[] = {
    make_tile<Avx512f, 2, 12>("avx512f_32x12"),
    make_tile<Avx512f, 3, 8>("avx512f_48x8"),
    make_tile<Avx512f, 1, 8>("avx512f_16x8"),
    make_tile<Avx512f, 1, 16>("avx512f_16x16"),
};

}  // namespace

constinit const Isa kIsaAvx512f = {
    .name = "avx512f",
    .requirement = "AVX-512F with AVX2 and FMA, with the opmask and zmm state enabled by the OS",
    .supported = &cpu_has_avx512f,
    .tiles = kTiles,
    .gemv_columns = &gemv_columns<Avx512f>,
    .gemv_rows = &gemv_rows<Avx512f>,
};

}  // namespace matbench::gemm
