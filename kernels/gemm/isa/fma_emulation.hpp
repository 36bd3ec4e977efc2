// The binary32 fused multiply-add fma(a, b, c) = RN(a·b + c), correctly
// rounded, from SSE2 alone, for CPUs without FMA hardware.
//
// The product of two binary32 values is exact in binary64 (48 significant
// bits; exponents from 2⁻²⁹⁸ to 2²⁵⁶). The sum a·b + c is formed in binary64
// rounded to odd: the nearest-even sum s and its exact error e (TwoSum), then
// s moved to the neighbour with an odd last bit when e ≠ 0. A binary64 value
// rounded to odd, with 29 more bits than binary32, rounds to binary32 as the
// exact sum would, so the final conversion gives RN(a·b + c). The binary64 sum
// cannot overflow or fall below the normal range, so subnormal and overflowing
// binary32 results come out of the final conversion alone; exact sums (e = 0)
// keep IEEE's signed zeros; infinities and NaN give e = NaN and pass through.
//
// Internal linkage (an unnamed namespace), as in kernel_template.hpp: each
// file that includes this gets its own copy, built with its own flags.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cstdint>

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per including file

// Two lanes of RO(p + c): round to odd, for any p and c whose binary64 sum
// does not overflow.
inline __m128d sum_rounded_to_odd(__m128d p, __m128d c) {
  const __m128d s = _mm_add_pd(p, c);
  const __m128d p_part = _mm_sub_pd(s, c);
  const __m128d c_part = _mm_sub_pd(s, p_part);
  const __m128d e = _mm_add_pd(_mm_sub_pd(p, p_part), _mm_sub_pd(c, c_part));
  // All ones where s is inexact: |e| > 0 is false for ±0 and for NaN.
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), e);
  const __m128i inexact = _mm_castpd_si128(_mm_cmpgt_pd(magnitude, _mm_setzero_pd()));
  // Round to odd is the sum truncated toward zero with the sticky bit in its
  // last place: s steps one unit toward zero where e points toward zero (the
  // signs of s and e differ), then its last bit is set.
  const __m128i toward_zero =
      _mm_srli_epi64(_mm_and_si128(_mm_castpd_si128(_mm_xor_pd(s, e)), inexact), 63);
  const __m128i sticky = _mm_srli_epi64(inexact, 63);
  return _mm_castsi128_pd(_mm_or_si128(_mm_sub_epi64(_mm_castpd_si128(s), toward_zero), sticky));
}

// Four lanes of fma(a, b, c), without branches.
inline __m128 emulated_fma(__m128 a, __m128 b, __m128 c) {
  const __m128d p_low = _mm_mul_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b));
  const __m128d p_high =
      _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_cvtps_pd(_mm_movehl_ps(b, b)));
  const __m128d low = sum_rounded_to_odd(p_low, _mm_cvtps_pd(c));
  const __m128d high = sum_rounded_to_odd(p_high, _mm_cvtps_pd(_mm_movehl_ps(c, c)));
  return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

// One lane of fma(a, b, c), the same steps in scalar binary64.
inline float emulated_fma(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b);
  const double wide_c = static_cast<double>(c);
  const double s = p + wide_c;
  const double p_part = s - wide_c;
  const double c_part = s - p_part;
  const double e = (p - p_part) + (wide_c - c_part);
  const auto inexact = static_cast<std::uint64_t>(e > 0.0 || e < 0.0);
  const std::uint64_t toward_zero =
      inexact & ((std::bit_cast<std::uint64_t>(s) ^ std::bit_cast<std::uint64_t>(e)) >> 63);
  return static_cast<float>(
      std::bit_cast<double>((std::bit_cast<std::uint64_t>(s) - toward_zero) | inexact));
}

}  // namespace
}  // namespace matbench::gemm
