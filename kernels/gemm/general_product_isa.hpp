// general_product with the kernels of a chosen instruction set.
#pragma once

#include "kernels/gemm/isa/instruction_set.hpp"
#include "kernels/matrix_descriptor.hpp"

namespace matbench {

// As general_product (same checks, results and exceptions), but computed with
// isa's kernels, which this CPU must run, instead of the fastest it runs: the
// tests, the fuzz target and matbench_digest compare instruction sets with it.
void general_product_with_isa(const gemm::Isa& isa, const MatrixDescriptor* result,
                              const MatrixDescriptor* left, const MatrixDescriptor* right);

}  // namespace matbench
