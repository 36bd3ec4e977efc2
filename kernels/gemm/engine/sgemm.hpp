// The binary32 product engine behind general_product(): c = a·b on strided views.
#pragma once

#include <optional>

#include "kernels/gemm/engine/matrix_view.hpp"
#include "kernels/gemm/engine/plan.hpp"
#include "kernels/gemm/isa/instruction_set.hpp"

namespace matbench::gemm {

// c ← a·b with c.rows == a.rows, a.cols == b.rows, b.cols == c.cols.
// Preconditions (checked by the caller): the elements of c lie at distinct
// addresses and share no memory with a or b. The old contents of c are never
// read; with a.cols == 0 every element of c becomes 0. Steps of any sign and
// size are accepted for all three views. Each element of c is summed in the
// chain or the dot order that general_product.hpp describes, chosen by the
// shape and steps alone, so every instruction set with FMA gives the same
// bits. Uses the fastest instruction set this CPU runs; an instruction set it
// does not run is replaced by sse2. May throw std::bad_alloc (for the
// packing buffers) before writing anything.
// With order, the product is summed in that order instead of the one these
// views' steps give (see plan_product).
void sgemm(const MatrixView& c, const ConstMatrixView& a, const ConstMatrixView& b);
void sgemm(const MatrixView& c, const ConstMatrixView& a, const ConstMatrixView& b, const Isa& isa,
           std::optional<SummationOrder> order = {});

// The shape and steps of c ← a·b, as the plan sees them.
ProductLayout layout_of(MatrixView c, ConstMatrixView a, ConstMatrixView b);

// The plan sgemm makes for these views (see plan.hpp), on this CPU's caches.
Plan plan_for(const Isa& isa, MatrixView c, ConstMatrixView a, ConstMatrixView b,
              const TileKernel* tile = nullptr, std::optional<SummationOrder> order = {});

// Carries out a plan made by plan_for for the same views, with the kernels of
// isa, which this CPU must run: the tests force each tile through it, and
// experiments change its block sizes (mc a multiple of the tile's mr, nc of
// its nr).
void run_plan(const Plan& plan, const Isa& isa, const MatrixView& c, const ConstMatrixView& a,
              const ConstMatrixView& b);

}  // namespace matbench::gemm
