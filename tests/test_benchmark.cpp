// How a phase that fails ends the run: one line on stderr naming the phase
// and the reason, and an exit status of 1 rather than an abort. Each case runs
// in a child process (a death test), whose stderr is matched whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "harness/benchmark.hpp"

namespace matbench {
namespace {

struct FailureCase {
  const char* name;
  const char* label;
  ProductRoutine product;
  int exit_status;           // 3: timed_phase returned false; 1: std::terminate ended it
  const char* stderr_regex;  // the whole of stderr
};

class PhaseFailureDeathTest : public testing::TestWithParam<FailureCase> {};

void throw_bad_alloc() { throw std::bad_alloc(); }
void throw_invalid_argument() { throw std::invalid_argument("left: null data"); }
void throw_two_lines() { throw std::runtime_error("first\nsecond"); }
void throw_int() { throw 42; }
void throw_through_noexcept() {
  []() noexcept { throw_bad_alloc(); }();
}
void terminate_without_exception() { std::terminate(); }

const FailureCase failure_cases[] = {
    {"BadAlloc", "internal matmul=", throw_bad_alloc, 3,
     "^matbench: internal matmul failed: std::bad_alloc\n$"},
    {"StandardException", "naive time=", throw_invalid_argument, 3,
     "^matbench: naive time failed: left: null data\n$"},
    {"LineBreakInReason", "time=", throw_two_lines, 3, "^matbench: time failed: first second\n$"},
    {"NotAStandardException", "time=", throw_int, 3,
     "^matbench: time failed: unknown exception\n$"},
    // Past the phase's own catch: std::terminate with the exception in flight.
    {"EscapesNoexcept", "internal matmul=", throw_through_noexcept, 1,
     "^matbench: internal matmul failed: std::bad_alloc\n$"},
    // As when the runtime has no memory to allocate a std::bad_alloc in.
    {"TerminateWithoutException", "internal matmul=", terminate_without_exception, 1,
     "^matbench: internal matmul failed: terminated with no exception in flight [^\n]*\n$"},
};

TEST_P(PhaseFailureDeathTest, OneLineOnStderrAndNoAbort) {
  const FailureCase& t = GetParam();
  EXPECT_EXIT(
      {
        end_failed_runs_with_message();
        std::exit(timed_phase(t.label, t.product) ? 0 : 3);
      },
      testing::ExitedWithCode(t.exit_status), t.stderr_regex);
}

INSTANTIATE_TEST_SUITE_P(Failures, PhaseFailureDeathTest, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<FailureCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace matbench
