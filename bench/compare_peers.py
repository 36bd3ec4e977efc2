#!/usr/bin/env python3
"""Ours against the peer libraries, case by case, on a noisy machine.

A shared host slows runs down in bursts that last seconds, so one long
sweep can put ours in a quiet moment and a peer in a loud one. This script
runs each case of matbench_bench in short rounds instead: in every round,
ours, OpenBLAS, BLIS and the portable kernel each run four short repetitions
in random interleaved order, and each keeps its best; the table shows the
median of those bests over the rounds and the median (and range) of the
per-round ratio ours / faster peer, which both sides of a round share the
noise of. The FMA peak probe runs once per round.

    bench/compare_peers.py [--rounds N] [--binary PATH] [--cpu N]

Needs the bench built with both peers (by default the release preset's
build/release/bench/matbench_bench). Uses only the standard library.
"""

import argparse
import collections
import json
import shutil
import statistics
import subprocess
import sys

CASES = [f"square/{n}" for n in (64, 128, 256, 384, 512, 1000, 1023, 1024, 1025, 2048)] + [
    "skinny/1024x16x1024",
    "skinny/16x1024x1024",
    "skinny/1024x1024x16",
    "trans_left/1024",
    "trans_right/1024",
    "matvec/1024",
]
PEERS = ("openblas", "blis")
SERIES = ("ours",) + PEERS + ("sgemm_portable",)


def run(command):
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--binary", default="build/release/bench/matbench_bench")
    parser.add_argument("--cpu", type=int, default=4, help="core to pin to (taskset)")
    args = parser.parse_args()

    pin = ["taskset", "-c", str(args.cpu)] if shutil.which("taskset") else []
    bench = pin + [args.binary, "--benchmark_format=json"]
    best = collections.defaultdict(list)
    ratios = collections.defaultdict(list)
    peaks = []
    for _ in range(args.rounds):
        peaks += [b["GFLOPS"] for b in run(bench + ["--benchmark_filter=BM_fma_peak",
                                                     "--benchmark_min_time=0.1"])]
        for case in CASES:
            runs = run(bench + [f"--benchmark_filter=^{case}/({'|'.join(SERIES)})/",
                                "--benchmark_min_time=0.05", "--benchmark_repetitions=4",
                                "--benchmark_enable_random_interleaving=true"])
            round_best = collections.defaultdict(float)
            for b in runs:
                series = b["run_name"].split("/")[2]
                round_best[series] = max(round_best[series], b["GFLOPS"])
            if not all(p in round_best for p in PEERS):
                sys.exit("the bench was built without both peers")
            for series, value in round_best.items():
                best[(case, series)].append(value)
            ratios[case].append(round_best["ours"] / max(round_best[p] for p in PEERS))

    median = statistics.median
    print(f"GFLOP/s, median over {args.rounds} rounds of each round's best of 4; "
          f"FMA peak median {median(peaks):.1f} (range {min(peaks):.1f}-{max(peaks):.1f})\n")
    print("| case | ours | OpenBLAS | BLIS | portable | ours / faster peer: median (range) |")
    print("|---|---:|---:|---:|---:|---:|")
    for case in CASES:
        cells = [f"{median(best[(case, s)]):.1f}" if best[(case, s)] else "-" for s in SERIES]
        r = ratios[case]
        print(f"| {case} | {' | '.join(cells)} | {median(r):.2f} ({min(r):.2f}-{max(r):.2f}) |")


if __name__ == "__main__":
    main()
