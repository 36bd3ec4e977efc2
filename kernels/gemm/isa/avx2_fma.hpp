// The vector traits of avx2_fma (256-bit AVX2 with FMA), for the files compiled
// with its flags: avx2_fma.cpp (the Isa record and the matrix–vector kernels)
// and one file per tile, avx2_fma_<mr>x<nr>.cpp, so that the tiles' long
// compiles run in parallel.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "kernels/gemm/isa/instruction_set.hpp"

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per avx2_fma file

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

}  // namespace

// The tiles, each defined in its own file.
extern const TileKernel kAvx2FmaTile16x6;
extern const TileKernel kAvx2FmaTile24x4;

}  // namespace matbench::gemm
