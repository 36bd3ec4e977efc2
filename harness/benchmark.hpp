#pragma once

#include <string_view>

namespace matbench {

// A product routine of a phase: no arguments, works on a, b and c.
using ProductRoutine = void (*)();

// Times one product routine between two clock readings, then writes
// "<label><seconds> seconds" on stdout and flushes it. Only the routine lies
// inside the timed interval. Returns false, having written one line on stderr
// and nothing on stdout, if the routine throws ("matbench: <label without its
// '='> failed: <what() of the exception>") or if the line could not be written
// ("matbench: cannot write results: <reason>").
bool timed_phase(std::string_view label, ProductRoutine product);

// Makes std::terminate write "matbench: <phase> failed: <reason>" on stderr,
// naming the phase timed_phase last began, and end the process with status 1
// instead of aborting. It is reached when the runtime has no memory left to
// raise an exception (a std::bad_alloc then cannot even be thrown) or when one
// escapes a noexcept function.
void end_failed_runs_with_message();

// Sets up the matrices and runs the three phases in order: naive, general,
// banded. Returns the process exit status: 0, or 1 when a phase failed or its
// result line could not be written; the remaining phases are then not run,
// and the lines already written stay as they are. Either failure leaves one
// line on stderr, and so does a run that std::terminate ends (status 1).
int run_benchmark();

}  // namespace matbench
