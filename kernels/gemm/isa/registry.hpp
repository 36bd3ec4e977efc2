// The registry of instruction sets the product engine can run. The engine,
// the tests and the benchmark all iterate this one list.
//
// Adding an instruction set:
//   1. kernels/gemm/isa/<name>.hpp: a traits struct satisfying VectorTraits
//      (kernel_template.hpp; MaskedVectorTraits too gives its tiles edge
//      and row kernels, masks in registers of their own let the edge kernels
//      mask inside the kernel, a register transpose, TransposingTraits,
//      adds the row kernel for B in place, non-temporal stores,
//      StreamingTraits, let the full tiles stream C, and masked traits of
//      registers half as wide, HalfWidthTraits, take the rows of an edge
//      tile past its whole vectors where they fit one), and the extern
//      declarations of its tiles; each tile by make_tile in a file of its
//      own, <name>_<mr>x<nr>.cpp; and <name>.cpp: the tiles, preferred first,
//      with the reasons in a comment, and its `constinit const Isa
//      kIsa<Name>` with the CPU check.
//   2. A CPU check in engine/cpu_features.{hpp,cpp}: the CPUID bits and the
//      XCR0 state the flags of step 3 need, as a pure function of CpuidBits
//      with rows in tests/test_cpu_features.cpp.
//   3. One call matbench_instruction_set(<name> TILES <mr>x<nr>... FLAGS
//      <flags>) in kernels/CMakeLists.txt.
//   4. Its extern declaration below, and its place in registry.cpp's list
//      (fastest first; sse2 stays last).
// Nothing else changes: the tests run every table on its tiles (Skipped on a
// CPU without it), demand the bits of the order of summation from each, and
// the bench and matbench_digest pick it up. A tile too large for the engine's
// stack tile fails to compile.
#pragma once

#include <span>
#include <string_view>

#include "kernels/gemm/isa/instruction_set.hpp"

namespace matbench::gemm {

// Every instruction set the engine defines, fastest first; the last, sse2, runs
// on any x86-64 CPU.
std::span<const Isa* const> all_isas();

// The fastest instruction set this CPU runs, detected once.
const Isa& best_isa();

// The instruction set of that name, or null.
const Isa* find_isa(std::string_view name);

// Defined in the instruction sets' own files.
extern const Isa kIsaAvx512f;
extern const Isa kIsaAvx2Fma;
extern const Isa kIsaSse2;

}  // namespace matbench::gemm
