// matbench: times three ways of multiplying two fixed tridiagonal matrices
// and prints one line per method. Arguments are accepted and ignored.
#include "harness/benchmark.hpp"

int main(int /*argc*/, char** /*argv*/) { return matbench::run_benchmark(); }
