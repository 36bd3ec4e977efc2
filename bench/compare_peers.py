#!/usr/bin/env python3
"""Ours against the peer libraries, case by case, on a noisy machine.

A shared host slows runs down in bursts that last seconds, so one long
sweep can put ours in a quiet moment and a peer in a loud one. This script
runs each case of matbench_bench in short rounds instead: in every round,
every series of the case (ours, the engine's kernels sgemm_<isa>, and each
peer the bench was built with: OpenBLAS, BLIS, BLIS skx, oneDNN, Eigen) runs
four short repetitions in random interleaved order, and each keeps its best;
the table shows the median of those bests over the rounds and two ratios,
each the median (and range) of a per-round ratio, which both sides of a round
share the noise of. One is ours over the round's faster peer, the fastest of
them in that round: a bound, since on a noisy host the fastest of five series
in a round is often one that caught a quiet second. The other is ours over
the best peer, the one series whose median is the highest, in every round:
the library a user would pick for the case. BLIS counts as two peers where the
bench has both: "BLIS" in the configuration BLIS chose for the CPU, and "BLIS
skx" in its AVX-512 one, which the bench adds on AVX-512F CPUs where BLIS chose
another (on Zen 4 BLIS's zen3 is much the faster for small and skinny products,
skx when k is small), so the faster of the two is the one compared. The
FMA peak probes run once per round, also as four short repetitions of which
each keeps its best; a probe reports the rate of its fastest call, the core's
throughput when nothing slowed it, and its mean rate. Below the table, each
square product of ours is set against the widest probe both ways: a product's
figure is a mean rate too, slowed by whatever slows the probe's mean (on a
shared host the two differ by 10 % and more), so the share of the fastest call
sets the product against what the core allows and the share of the mean rate
against what the machine gave as it ran.

    bench/compare_peers.py [--rounds N] [--cases REGEX] [--binary PATH] [--cpu N]

A series that failed its spot check shows as "error" (its message is printed
below the table) and one the bench does not have as "-"; neither gets a
ratio. The script exits 1 when any series errored or ours is missing from a
case. By default it runs the release preset's
build/release/bench/matbench_bench. Uses only the standard library.
"""

import argparse
import collections
import json
import re
import shutil
import statistics
import subprocess
import sys

OURS = "ours"
# The peer series and their column heads, in column order.
PEERS = {"openblas": "OpenBLAS", "blis": "BLIS", "blis_skx": "BLIS skx", "onednn": "oneDNN",
         "eigen": "Eigen"}
KERNEL_PREFIX = "sgemm_"
PEAK = "BM_fma_peak"
MISSING = "-"


class Errored:
    """A series that reported an error instead of a figure."""

    def __init__(self, message):
        self.message = message


def base_name(name):
    return name[: -len("/real_time")] if name.endswith("/real_time") else name


def is_peak(name):
    return name == PEAK or name.startswith(PEAK + "/")


def peak_width_order(name):
    """Sort key of the probes, narrowest first: BM_fma_peak, then by bits."""
    return (len(name), name)


def round_results(benchmarks, counter="GFLOPS"):
    """{name: best value of the counter, or Errored} over the iteration runs of one bench call.

    Names are "<shape>/<size>/<series>" for products and "BM_fma_peak/<bits>"
    (or "BM_fma_peak") for the peaks. An error in any repetition wins.
    """
    results = {}
    for bench in benchmarks:
        if bench.get("run_type", "iteration") != "iteration":
            continue
        name = base_name(bench.get("run_name", bench["name"]))
        if bench.get("error_occurred") or counter not in bench:
            results[name] = Errored(bench.get("error_message") or f"no {counter} reported")
        elif not isinstance(results.get(name), Errored):
            results[name] = max(results.get(name, 0.0), bench[counter])
    return results


class Comparison:
    """The rounds of every case and peak, and the table made from them."""

    def __init__(self, context=None):
        self.context = context or {}
        self.rounds = collections.defaultdict(list)  # case -> [{series: value or Errored}]
        self.peaks = collections.defaultdict(list)  # peak name -> [value or Errored]
        self.peak_means = collections.defaultdict(list)  # peak name -> [mean rate]
        self.seen = []  # series in the order they first appeared

    def add_peaks(self, results, means=None):
        """One round of the probes: their fastest calls' rates and, if given, their mean rates."""
        for name, value in results.items():
            if is_peak(name):
                self.peaks[name].append(value)
                mean = (means or {}).get(name)
                if mean is not None and not isinstance(mean, Errored):
                    self.peak_means[name].append(mean)

    def add_case(self, case, results):
        """One round of a case: the results of a bench call filtered to it."""
        series = {}
        for name, value in results.items():
            parts = name.split("/")
            if len(parts) != 3 or f"{parts[0]}/{parts[1]}" != case:
                continue
            impl = parts[2]
            series[impl] = value
            if impl not in self.seen:
                self.seen.append(impl)
        self.rounds[case].append(series)

    def errored(self, case, impl):
        """The first error message of the series in the case, or None."""
        for series in self.rounds[case]:
            if isinstance(series.get(impl), Errored):
                return series[impl].message
        return None

    def columns(self):
        """ours, the peers present, the engine's kernels, then anything else."""
        peers = [p for p in PEERS if p in self.seen]
        named = [KERNEL_PREFIX + k for k in str(self.context.get("kernels", "")).split()]
        kernels = [k for k in named if k in self.seen]
        kernels += [s for s in self.seen if s.startswith(KERNEL_PREFIX) and s not in kernels]
        others = [s for s in self.seen if s != OURS and s not in peers and s not in kernels]
        return [OURS] + peers + kernels + others

    def cell(self, case, impl):
        if self.errored(case, impl) is not None:
            return "error"
        values = [s[impl] for s in self.rounds[case] if impl in s]
        return f"{statistics.median(values):.1f}" if values else MISSING

    def peers(self, case):
        """The peers with figures in the case, in column order; none when ours has none."""
        if self.errored(case, OURS) is not None or not any(OURS in s for s in self.rounds[case]):
            return []
        return [p for p in PEERS if self.errored(case, p) is None
                and any(p in s for s in self.rounds[case])]

    def ratios(self, case):
        """Per-round ours / the round's faster peer; empty when ours or every peer has no figure."""
        peers = self.peers(case)
        ratios = []
        for series in self.rounds[case]:
            rivals = [series[p] for p in peers if p in series]
            if OURS in series and rivals and max(rivals) > 0:
                ratios.append(series[OURS] / max(rivals))
        return ratios

    def best_peer(self, case):
        """The peer with the highest median in the case (the first in column order on a tie)."""
        peers = self.peers(case)
        if not peers:
            return None
        median = {p: statistics.median(s[p] for s in self.rounds[case] if p in s) for p in peers}
        return max(peers, key=lambda p: median[p])

    def best_peer_ratios(self, case):
        """Per-round ours / the best peer, over the rounds that have both."""
        best = self.best_peer(case)
        if best is None:
            return []
        return [s[OURS] / s[best] for s in self.rounds[case]
                if OURS in s and best in s and s[best] > 0]

    def failures(self):
        """Lines naming every errored series and every case without ours."""
        lines = []
        for case in self.rounds:
            for impl in self.columns():
                message = self.errored(case, impl)
                if message is not None:
                    lines.append(f"{case}/{impl}: {message}")
            if not any(OURS in s for s in self.rounds[case]):
                lines.append(f"{case}/{OURS}: not in the bench output")
        for name, values in self.peaks.items():
            for value in values:
                if isinstance(value, Errored):
                    lines.append(f"{name}: {value.message}")
                    break
        return lines

    def peak_line(self):
        parts = []
        for name in sorted(self.peaks, key=peak_width_order):
            values = [v for v in self.peaks[name] if not isinstance(v, Errored)]
            if len(values) < len(self.peaks[name]):
                parts.append(f"{name} error")
            elif values:
                part = (f"{name} median {statistics.median(values):.1f} "
                        f"(range {min(values):.1f}-{max(values):.1f})")
                means = self.peak_means.get(name)
                if means:
                    part += (f", mean rate median {statistics.median(means):.1f} "
                             f"(range {min(means):.1f}-{max(means):.1f})")
                parts.append(part)
        return "FMA peak: " + ("; ".join(parts) if parts else "not measured")

    def peak_shares(self):
        """Ours on each square case over the widest probe's fastest call and mean rate."""
        measured = [n for n in self.peaks
                    if self.peaks[n] and not any(isinstance(v, Errored) for v in self.peaks[n])]
        if not measured:
            return []
        widest = max(measured, key=peak_width_order)
        fastest = statistics.median(self.peaks[widest])
        means = self.peak_means.get(widest)
        mean = statistics.median(means) if means else None
        lines = []
        for case in self.rounds:
            values = [s[OURS] for s in self.rounds[case] if OURS in s]
            if not case.startswith("square/") or not values or self.errored(case, OURS) is not None:
                continue
            ours = statistics.median(values)
            share = f"{ours / fastest:.2f}" if fastest > 0 else MISSING
            of_mean = f"{ours / mean:.2f}" if mean else MISSING
            lines.append(f"| {case} | {share} | {of_mean} |")
        if not lines:
            return []
        return ["", f"| case | ours / {widest}: its fastest call | its mean rate |",
                "|---|---:|---:|"] + lines

    def table(self):
        columns = self.columns()
        heads = [PEERS.get(c, c) for c in columns]
        lines = ["| case | " + " | ".join(heads) + " | ours / each round's faster peer: "
                 "median (range) | best peer | ours / best peer: median (range) |",
                 "|---|" + "---:|" * (len(columns) + 1) + "---|---:|"]

        def summary(ratios):
            if not ratios:
                return MISSING
            return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"

        for case in self.rounds:
            cells = [self.cell(case, c) for c in columns]
            best = self.best_peer(case)
            cells += [summary(self.ratios(case)), PEERS[best] if best else MISSING,
                      summary(self.best_peer_ratios(case))]
            lines.append(f"| {case} | {' | '.join(cells)} |")
        return lines

    def report(self, rounds):
        """The printed report and the exit status: 1 when anything failed."""
        lines = [f"GFLOP/s, median over {rounds} rounds of each round's best of 4",
                 self.peak_line(), ""]
        lines += self.table()
        lines += self.peak_shares()
        if not any(p in self.seen for p in PEERS):
            lines += ["", "no peer library in the bench output: no ratios"]
        failures = self.failures()
        if failures:
            lines += ["", "failed:"] + [f"  {line}" for line in failures]
        return "\n".join(lines), 1 if failures else 0


def run(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    except subprocess.CalledProcessError as error:
        sys.exit(f"{' '.join(command)} exited with {error.returncode}:\n{error.stderr}")
    # A filter that matches nothing prints no JSON at all.
    return json.loads(out) if out.strip() else {"benchmarks": []}


def list_cases(bench):
    """The cases of the bench binary, "<shape>/<size>", in its order."""
    out = subprocess.run(bench + ["--benchmark_list_tests=true"], capture_output=True, text=True,
                         check=True).stdout
    cases = []
    for line in out.split():
        parts = base_name(line).split("/")
        if len(parts) == 3 and f"{parts[0]}/{parts[1]}" not in cases:
            cases.append(f"{parts[0]}/{parts[1]}")
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=6, help="rounds of every case (>= 1)")
    parser.add_argument("--cases", metavar="REGEX", default="",
                        help="only the cases (<shape>/<size>) this regex finds (re.search)")
    parser.add_argument("--binary", default="build/release/bench/matbench_bench")
    parser.add_argument("--cpu", type=int, default=4, help="core to pin to (taskset)")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")

    pin = ["taskset", "-c", str(args.cpu)] if shutil.which("taskset") else []
    bench = pin + [args.binary]
    cases = [c for c in list_cases(bench) if re.search(args.cases, c)]
    if not cases:
        sys.exit(f"no case of {args.binary} matches {args.cases!r}")
    comparison = Comparison()

    def benchmarks(*flags):
        data = run(bench + ["--benchmark_format=json", *flags])
        comparison.context = comparison.context or data.get("context", {})
        return data["benchmarks"]

    for _ in range(args.rounds):
        probes = benchmarks(f"--benchmark_filter=^{PEAK}", "--benchmark_min_time=0.05",
                            "--benchmark_repetitions=4")
        comparison.add_peaks(round_results(probes), round_results(probes, "GFLOPS_mean"))
        for case in cases:
            comparison.add_case(case, round_results(benchmarks(
                f"--benchmark_filter=^{case}/", "--benchmark_min_time=0.05",
                "--benchmark_repetitions=4", "--benchmark_enable_random_interleaving=true")))
    text, status = comparison.report(args.rounds)
    print(text)
    return status


if __name__ == "__main__":
    sys.exit(main())
