// The shared reference and acceptance rule (tests/support/reference.hpp)
// under the names test_sgemm.cpp still uses; remove once nothing includes it.
#pragma once

#include "tests/support/reference.hpp"

namespace matbench::reference {

using test_support::accepts;
using test_support::element;
using test_support::ReferenceElement;

}  // namespace matbench::reference
