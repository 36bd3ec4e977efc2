// The registry of instruction sets the product engine can run. The driver,
// the tests and the benchmark all iterate this one list; adding an
// instruction set is its own isa_<name>.cpp (compiled with its flags, see
// kernels/CMakeLists.txt) and one line in isa.cpp.
#pragma once

#include <span>
#include <string_view>

#include "kernels/gemm/micro_kernel.hpp"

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
