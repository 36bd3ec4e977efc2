#!/usr/bin/env bash
# End-to-end checks of the built matbench binary: end_to_end.sh BINARY CASE
set -u
bin=$1
case_name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }

number='(-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?|-?inf|nan)'

# The three result lines, in phase order, and nothing else.
expect_three_lines() {
  local out=$1
  [[ $(wc -l <"$out") -eq 3 ]] || fail "expected 3 lines, got: $(cat "$out")"
  grep -Eq "^naive time=$number seconds\$" <(sed -n 1p "$out") || fail "line 1: $(sed -n 1p "$out")"
  grep -Eq "^internal matmul=$number seconds\$" <(sed -n 2p "$out") || fail "line 2: $(sed -n 2p "$out")"
  grep -Eq "^time=$number seconds\$" <(sed -n 3p "$out") || fail "line 3: $(sed -n 3p "$out")"
  [[ $(tail -c 1 "$out" | od -An -c | tr -d ' ') == '\n' ]] || fail "last line not ended"
}

# A run whose writes succeed: three lines, empty stderr, status 0.
expect_clean_run() {
  local status=$1
  [[ $status -eq 0 ]] || fail "exit status $status, stderr: $(cat "$work/err")"
  [[ ! -s $work/err ]] || fail "stderr not empty: $(cat "$work/err")"
  expect_three_lines "$work/out"
}

# A run whose results cannot be written: status 1 and the one stderr line.
expect_write_failure() {
  local status=$1 reason=$2
  [[ $status -eq 1 ]] || fail "exit status $status, want 1"
  [[ $(wc -l <"$work/err") -eq 1 ]] || fail "stderr: $(cat "$work/err")"
  grep -Fxq "matbench: cannot write results: $reason" "$work/err" ||
    fail "stderr: $(cat "$work/err")"
}

# A run that failed part-way: whatever reached stdout is whole result lines in
# phase order, stderr is one "matbench: " line, and the status is a failure of
# the program's own (not 0, not a signal's 128 + n).
expect_failed_run() {
  local status=$1
  local labels=("naive time=" "internal matmul=" "time=") lines line
  ((status != 0 && status < 128)) || fail "exit status $status, stderr: $(cat "$work/err")"
  [[ $(wc -l <"$work/err") -eq 1 && $(head -c 10 "$work/err") == "matbench: " ]] ||
    fail "stderr: $(cat "$work/err")"
  lines=$(wc -l <"$work/out")
  ((lines <= 3)) || fail "stdout: $(cat "$work/out")"
  for ((line = 1; line <= lines; ++line)); do
    grep -Eq "^${labels[line - 1]}$number seconds\$" <(sed -n "${line}p" "$work/out") ||
      fail "line $line: $(sed -n "${line}p" "$work/out")"
  done
  [[ ! -s $work/out || $(tail -c 1 "$work/out" | od -An -c | tr -d ' ') == '\n' ]] ||
    fail "last line not ended: $(cat "$work/out")"
}

# Runs "$@" under an address-space limit of $1 KiB (ulimit -v).
run_limited() {
  local limit=$1
  shift
  (ulimit -v "$limit" && exec "$@")
}

# Runs the program under the smallest limit in KiB under which it loads, to a
# page, and leaves that limit in $limit, its status in $status. The search
# halves on ld.so's trace mode, which maps the program and its libraries but
# runs nothing, then steps up a page at a time from a little below that with
# the program itself, whose load failure (status 127) is immediate.
run_under_smallest_loading_limit() {
  local low=0 high=$((1 << 24)) mid
  run_limited $high env LD_TRACE_LOADED_OBJECTS=1 "$bin" >/dev/null 2>&1 ||
    fail "does not load under ulimit -v $high"
  while ((high - low > 4)); do
    mid=$(((low + high) / 2))
    if run_limited $mid env LD_TRACE_LOADED_OBJECTS=1 "$bin" >/dev/null 2>&1; then
      high=$mid
    else
      low=$mid
    fi
  done
  for ((limit = high - 256; limit < high + 4096; limit += 4)); do
    run_limited $limit "$bin" >"$work/out" 2>"$work/err"
    status=$?
    ((status == 127)) || return 0
  done
  fail "does not load under ulimit -v $limit: $(cat "$work/err")"
}

case $case_name in
  no_arguments)
    "$bin" >"$work/out" 2>"$work/err"
    expect_clean_run $?
    ;;
  any_arguments)
    "$bin" -h --help 42 '' 'two words' >"$work/out" 2>"$work/err"
    expect_clean_run $?
    ;;
  many_long_arguments)
    long=$(head -c 100000 /dev/zero | tr '\0' x)
    "$bin" $(seq 1 2000) "$long" >"$work/out" 2>"$work/err"
    expect_clean_run $?
    ;;
  empty_environment)
    env -i "$bin" >"$work/out" 2>"$work/err"
    expect_clean_run $?
    ;;
  stdout_full)
    "$bin" >/dev/full 2>"$work/err"
    expect_write_failure $? "No space left on device"
    ;;
  stdout_closed)
    "$bin" >&- 2>"$work/err"
    expect_write_failure $? "Bad file descriptor"
    ;;
  pipe_closed_early)
    # The reader leaves after the first line; the program must not hang, and
    # that line must arrive whole.
    timeout 300 bash -c '"$1" | head -n 1' _ "$bin" >"$work/out" 2>"$work/err"
    status=$?
    [[ $status -ne 124 ]] || fail "timed out"
    [[ $(wc -l <"$work/out") -eq 1 ]] || fail "got: $(cat "$work/out")"
    grep -Eq "^naive time=$number seconds\$" "$work/out" || fail "line: $(cat "$work/out")"
    ;;
  memory_short)
    # Address space just enough to load the program leaves the heap no room:
    # the general product's scratch cannot be allocated, nor the std::bad_alloc
    # that would report it. AddressSanitizer reserves terabytes of shadow and
    # cannot run under ulimit -v at all.
    if LC_ALL=C grep -qaF __asan_init "$bin"; then
      echo "SKIP ($case_name): AddressSanitizer build, which cannot run under ulimit -v"
      exit 77
    fi
    run_under_smallest_loading_limit
    expect_failed_run $status
    echo "under ulimit -v $limit: $(cat "$work/err")"
    ;;
  *)
    fail "unknown case"
    ;;
esac
echo "PASS ($case_name)"
