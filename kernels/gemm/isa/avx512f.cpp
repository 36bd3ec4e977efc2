// 512-bit AVX-512F. Compiled with -mavx512f -mavx2 -mfma -mprfchw; the engine reaches
// it only after cpu_has_avx512f() said yes (the CPU has AVX-512F and the OS
// saves the opmask and zmm state).

#include <immintrin.h>

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

struct Avx512f {
  using Reg = __m512;
  static constexpr int width = 16;
  static constexpr int registers = 32;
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
  // 16 × 16, as the packer does it (pack.hpp).
  static void transpose(Reg (&r)[16]) { transpose16(r); }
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
