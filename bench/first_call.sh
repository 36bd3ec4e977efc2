#!/usr/bin/env bash
# Times one cold product of the program's own matrices in fresh processes:
# ours (the program's phase 2) against each peer library's first sgemm call
# (BLIS in its own configuration and, on AVX-512F CPUs, in skx).
#
#   bench/first_call.sh [RUNS]      (from the repository root; RUNS defaults to 15)
#
# Builds build/bench if needed, then runs every contender RUNS times, one
# fresh process per run, alternating contenders (rotating who goes first),
# pinned to core MATBENCH_BENCH_CPU (default 4) when taskset is available, and
# prints each median.
set -euo pipefail

runs=${1:-15}
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [RUNS]" >&2
  exit 2
fi
build=${MATBENCH_BENCH_BUILD:-build/bench}
binary=$build/bench/matbench_first_call
if [[ ! -x $binary ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMATBENCH_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target matbench_first_call -j "$(nproc)" >/dev/null
fi
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "${MATBENCH_BENCH_CPU:-4}"); fi

# Contenders this build and CPU have: a peer left out at build time, or BLIS's
# skx where it cannot run or is BLIS's own choice, exits with 3.
contenders=(ours)
for peer in openblas blis blis_skx onednn eigen; do
  status=0
  "${pin[@]}" "$binary" "$peer" >/dev/null 2>&1 || status=$?
  if [[ $status -eq 0 ]]; then
    contenders+=("$peer")
  elif [[ $status -ne 3 ]]; then
    echo "$binary $peer failed (exit $status)" >&2
    exit 1
  fi
done

declare -A times
count=${#contenders[@]}
for ((run = 0; run < runs; ++run)); do
  for ((slot = 0; slot < count; ++slot)); do
    who=${contenders[$(((run + slot) % count))]}
    seconds=$("${pin[@]}" "$binary" "$who")
    times[$who]+="$seconds "
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.9f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-10s %14s %14s %14s   (%s fresh processes each)\n' contender median_s min_s max_s "$runs"
for who in "${contenders[@]}"; do
  sorted=$(tr ' ' '\n' <<<"${times[$who]}" | grep . | sort -g)
  printf '%-10s %14s %14s %14s\n' "$who" "$(median <<<"${times[$who]}")" \
    "$(head -n1 <<<"$sorted")" "$(tail -n1 <<<"$sorted")"
done
