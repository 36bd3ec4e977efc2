#pragma once

namespace matbench {

// Phase 3: the product of the tridiagonal a and b, formed only where it can
// be non-zero, |i − j| ≤ 2: 5n − 6 elements of c, at most three terms each.
//
// Reads only |i − j| ≤ 1 of a and b and writes nothing of c outside the band.
// Rows are written one after another, columns ascending within a row; terms
// are added in ascending k with every product and sum rounded to binary32.
void banded_product();

}  // namespace matbench
