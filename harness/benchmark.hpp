#pragma once

#include <string_view>

namespace matbench {

// A product routine of a phase: no arguments, works on a, b and c.
using ProductRoutine = void (*)();

// Times one product routine between two clock readings, then writes
// "<label><seconds> seconds" on stdout and flushes it. Only the routine lies
// inside the timed interval. Returns false, having written the reason on
// stderr, if the line could not be written.
bool timed_phase(std::string_view label, ProductRoutine product);

// Sets up the matrices and runs the three phases in order: naive, general,
// banded. Returns the process exit status: 0, or 1 when a result line could
// not be written (the remaining phases are then not run).
int run_benchmark();

}  // namespace matbench
