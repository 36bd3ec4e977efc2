/*
 * Picks from one ordered table either the first instruction set whose CPU check passes or the one
 * with a given name.
 */
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

const Isa* const kIsas[] = {&kIsaAvx512f, &kIsaAvx2Fma, &kIsaSse2};

}  // namespace

std::span<const Isa* const> all_isas() { return kIsas; }

const Isa& best_isa() {
  static const Isa& best = []() -> const Isa& {
    for (const Isa* isa : kIsas) {
      if (isa->supported()) return *isa;
    }
    return kIsaSse2;
  }();
  return best;
}

const Isa* find_isa(std::string_view name) {
  for (const Isa* isa : kIsas) {
    // A match is returned without calling supported(), so the caller must check that before
    // running its kernels.
    if (name == isa->name) return isa;
  }
  return nullptr;
}

}  // namespace matbench::gemm
