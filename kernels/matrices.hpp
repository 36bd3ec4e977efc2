// The benchmark's three matrices and their set-up.
//
// a, b and c are n × n single-precision matrices in static storage, column
// major: element (i, j), with i and j counted from 1, lies at position
// (i − 1) + (j − 1)·n of its block. a and b are the operands, written only by
// setup_test_matrices(); c receives the product of each phase.
#pragma once

#include <cstdint>

#ifndef MATBENCH_N
#define MATBENCH_N 1024
#endif

namespace matbench {

// Order of the three matrices, fixed when the program is built.
inline constexpr std::int32_t n = MATBENCH_N;
static_assert(n >= 4 && n <= 16384, "the banded routine needs n >= 4; indices are 32-bit");

// Number of elements in one matrix.
inline constexpr std::int64_t matrix_elements = std::int64_t{n} * n;

// Position of element (i, j), 1-based, within a matrix block.
constexpr std::int32_t at(std::int32_t i, std::int32_t j) { return (i - 1) + (j - 1) * n; }

// Written as one index sum, position (i, j) is i + n·j + index_bias.
inline constexpr std::int64_t index_bias = -(std::int64_t{n} + 1);

// alignas(64): every column starts on a cache line when n is a multiple of 16.
alignas(64) extern float a[matrix_elements];
alignas(64) extern float b[matrix_elements];
alignas(64) extern float c[matrix_elements];

// Zero-fills a and b, sets their three diagonals (a: 1, 2, 1; b: 2, −4, 2),
// then zero-fills c. Run once, before the first timed phase.
void setup_test_matrices();

}  // namespace matbench
