#!/usr/bin/env bash
# Regenerates docs/performance.png: builds the comparison benchmark (Release),
# runs the square sweep for ours, OpenBLAS, BLIS (and BLIS skx on AVX-512F
# CPUs), oneDNN, Eigen and the FMA peaks, pinned to core MATBENCH_BENCH_CPU
# (default 4) when taskset is available, and plots the JSON it writes. The clock of a shared host drifts over minutes and
# other work only slows a run down, so every series, the peaks included, is run
# five times in random interleaved order and its best run plotted
# (plot_performance.py --statistic median for the median).
#
#   bench/make_chart.sh [extra Google Benchmark flags]    (from the repository root)
#
# The results stay in build/bench/performance.json; the plot needs
# /usr/bin/python3 with matplotlib, installed from Debian's packages if missing.
set -euo pipefail

if [[ ! -f bench/plot_performance.py ]]; then
  echo "run this from the repository root" >&2
  exit 2
fi
build=${MATBENCH_BENCH_BUILD:-build/bench}
json=$build/performance.json
chart=docs/performance.png

if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  echo "installing python3-matplotlib" >&2
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y python3-matplotlib
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMATBENCH_BUILD_TESTS=OFF
cmake --build "$build" --target matbench_bench -j "$(nproc)"

pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "${MATBENCH_BENCH_CPU:-4}"); fi
"${pin[@]}" "$build/bench/matbench_bench" \
  '--benchmark_filter=^(square/[0-9]+/(ours|openblas|blis|blis_skx|onednn|eigen)/|BM_fma_peak)' \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@"

mkdir -p docs
/usr/bin/python3 bench/plot_performance.py "$json" --chart "$chart" --table
