#!/usr/bin/python3
"""Turns matbench_bench's JSON output into a chart and a results table.

    plot_performance.py RESULTS.json [--chart OUT.png] [--table] [--statistic best|median]

The chart plots GFLOP/s against n (log2 axis) for the square cases: ours
(general_product), OpenBLAS, BLIS (and BLIS skx, where the bench ran it), oneDNN
and Eigen, with a horizontal line per measured FMA peak; its title and caption
name the CPU and the peaks. --table prints every case and implementation found
as a Markdown table.

Benchmarks are named <shape>/<size>/<implementation>. The FMA peak is
BM_fma_peak/<bits>, one entry per vector width (256, and 512 on AVX-512
CPUs); older results have the single 256-bit BM_fma_peak.
With --benchmark_repetitions each benchmark is summarised by the best
(default) or the median of its repetitions. Other work on a shared machine
only ever slows a run down, so the best is the steadier figure there. A file
written with --benchmark_report_aggregates_only holds medians only.
"""

import argparse
import itertools
import json
import re
import statistics
import sys

PEAK = re.compile(r"BM_fma_peak(?:/(\d+))?")
PEAK_STYLES = ["--", ":", "-."]  # one line style per vector width
SERIES = [  # (implementation, legend, colour, marker) for the chart
    ("ours", "ours (general_product)", "tab:red", "o"),
    ("openblas", "OpenBLAS", "tab:blue", "s"),
    ("blis", "BLIS", "tab:green", "^"),
    ("blis_skx", "BLIS skx", "tab:olive", ">"),
    ("onednn", "oneDNN", "tab:purple", "D"),
    ("eigen", "Eigen", "tab:orange", "v"),
]


def base_name(run_name):
    return run_name[: -len("/real_time")] if run_name.endswith("/real_time") else run_name


def load(path, statistic):
    """Returns (context, {name: GFLOP/s}, how the figures were formed)."""
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    medians, samples = {}, {}
    for bench in data.get("benchmarks", []):
        if "GFLOPS" not in bench or bench.get("error_occurred"):
            continue
        name = base_name(bench.get("run_name", bench["name"]))
        if bench.get("run_type") == "aggregate":
            if bench.get("aggregate_name") == "median":
                medians[name] = bench["GFLOPS"]
        else:
            samples.setdefault(name, []).append(bench["GFLOPS"])
    summary = max if statistic == "best" else statistics.median
    results = dict(medians)
    results.update({name: summary(values) for name, values in samples.items()})
    runs = max((len(values) for values in samples.values()), default=1)
    if samples and runs > 1:
        how = f"{statistic} of {runs} runs"
    elif medians and not samples:
        how = "median of repetitions"
    else:
        how = "one run"
    return data.get("context", {}), results, how


def peaks(results):
    """Returns [(vector bits, benchmark name, GFLOP/s)] of the FMA peaks, narrowest first."""
    found = []
    for name, gflops in results.items():
        if match := PEAK.fullmatch(name):
            # The single BM_fma_peak of older results ran 8-lane binary32 FMAs.
            found.append((int(match.group(1) or 256), name, gflops))
    return sorted(found)


def peak_caption(results):
    found = peaks(results)
    if not found:
        return "No FMA peak was measured."
    listed = ", ".join(f"{bits}-bit {gflops:.1f}" for bits, _, gflops in found)
    return f"FMA peak{'s' if len(found) > 1 else ''} measured on this CPU, GFLOP/s: {listed}."


def split(name):
    parts = name.split("/")
    return (parts[0], parts[1], parts[2]) if len(parts) == 3 else None


SHAPES = ["square", "skinny", "trans_left", "trans_right", "matvec"]


def case_order(case):
    shape, size = case
    dims = tuple(int(part) for part in size.split("x") if part.isdigit())
    return (SHAPES.index(shape) if shape in SHAPES else len(SHAPES), shape, dims)


def impl_order(impl):
    rank = {"ours": 0, "openblas": 2, "blis": 3, "blis_skx": 4, "onednn": 5, "eigen": 6}
    return (rank.get(impl, 1), impl)  # the engine's own kernels sit after ours


def table(results):
    cells = {}
    for name, gflops in results.items():
        parsed = split(name)
        if parsed is not None:
            cells[(parsed[0], parsed[1]), parsed[2]] = gflops
    cases = sorted({case for case, _ in cells}, key=case_order)
    impls = sorted({impl for _, impl in cells}, key=impl_order)
    lines = ["| case | " + " | ".join(impls) + " |", "|---|" + "---:|" * len(impls)]
    for case in cases:
        row = [f"{cells[case, impl]:.1f}" if (case, impl) in cells else "–" for impl in impls]
        lines.append(f"| {case[0]} {case[1]} | " + " | ".join(row) + " |")
    if peaks(results):
        lines.append("")
    for bits, name, gflops in peaks(results):
        lines.append(f"FMA peak, {bits}-bit ({name}): {gflops:.1f} GFLOP/s")
    return "\n".join(lines)


def chart(context, results, out, how):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    fig, ax = plt.subplots(figsize=(10.5, 5.5), dpi=120)
    plotted = False
    for impl, label, colour, marker in SERIES:
        points = sorted(
            (int(parsed[1]), gflops)
            for name, gflops in results.items()
            if (parsed := split(name)) and parsed[0] == "square" and parsed[2] == impl
        )
        if points:
            xs, ys = zip(*points)
            ax.plot(xs, ys, marker=marker, color=colour, label=label, linewidth=1.8)
            plotted = True
    if not plotted:
        sys.exit("no square cases in the results: nothing to plot")
    for (bits, _, gflops), style in zip(peaks(results), itertools.cycle(PEAK_STYLES)):
        ax.axhline(gflops, color="black", linestyle=style, linewidth=1.2,
                   label=f"FMA peak, {bits}-bit ({gflops:.1f})")
    cpu = context.get("cpu_model", "unknown CPU")
    date = str(context.get("date", ""))[:10]
    ax.set_title(f"Single-precision C = A·B, one core\n{cpu}, {date}")
    fig.text(0.01, 0.01, peak_caption(results), fontsize=8,
             color="dimgray", ha="left", va="bottom")
    ax.set_xlabel("n (square matrices, column major; log₂ scale)")
    ax.set_ylabel(f"GFLOP/s (2n³ / wall time, {how})")
    ax.set_xscale("log", base=2)
    ticks = [64, 128, 256, 384, 512, 1024, 2048]
    ax.set_xticks(ticks, [str(t) for t in ticks])
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xlim(64 / 1.12, 2048 * 1.12)
    top = max([ax.get_ylim()[1]] + [gflops for _, _, gflops in peaks(results)])
    ax.set_ylim(0, 1.1 * top)
    ax.grid(True, alpha=0.3)
    # Beside the axes, where no series or peak line can run under it.
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    fig.tight_layout(rect=(0, 0.03, 1, 1))  # room for the caption
    fig.savefig(out)
    print(f"wrote {out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", help="JSON from --benchmark_out_format=json")
    parser.add_argument("--chart", metavar="PNG", help="write the chart here")
    parser.add_argument("--table", action="store_true", help="print a Markdown table")
    parser.add_argument("--statistic", choices=["best", "median"], default="best",
                        help="how repetitions are summarised (default: best)")
    args = parser.parse_args()
    context, results, how = load(args.results, args.statistic)
    if not results:
        sys.exit(f"{args.results}: no GFLOPS results")
    if args.table:
        print(f"GFLOP/s, {how}:\n")
        print(table(results))
    if args.chart:
        chart(context, results, args.chart, how)


if __name__ == "__main__":
    main()
