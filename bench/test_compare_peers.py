#!/usr/bin/env python3
"""Tests of compare_peers.py's table, ratios and exit status on canned bench output.

Runs without the bench binary: the results are written as matbench_bench's
JSON would hold them, and the command-line test drives the script against a
stand-in binary that prints them.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import compare_peers  # noqa: E402


def run_entry(name, gflops=None, error=None, run_type="iteration"):
    """One benchmark entry as Google Benchmark writes it to JSON."""
    entry = {"name": name + "/real_time", "run_name": name + "/real_time", "run_type": run_type,
             "real_time": 1.0, "time_unit": "ms"}
    if error is not None:
        entry.update({"error_occurred": True, "error_message": error})
    else:
        entry["GFLOPS"] = gflops
    return entry


def comparison(rounds, context=None, peaks=None, peak_means=None):
    """A Comparison fed rounds of {case: {series: GFLOP/s or an error string}}.

    peaks: {probe: [fastest call's GFLOP/s or an error string, a round each]};
    peak_means: {probe: [mean GFLOP/s, a round each]}.
    """
    result = compare_peers.Comparison(context or {})
    for number, cases in enumerate(rounds):
        entries = []
        for case, series in cases.items():
            for impl, value in series.items():
                name = f"{case}/{impl}"
                entries.append(run_entry(name, error=value) if isinstance(value, str)
                               else run_entry(name, value))
        results = compare_peers.round_results(entries)
        for case in cases:
            result.add_case(case, results)
        for name, values in (peaks or {}).items():
            value = values[number]
            entry = run_entry(name, error=value) if isinstance(value, str) else run_entry(name, value)
            if peak_means and name in peak_means:
                entry["GFLOPS_mean"] = peak_means[name][number]
            result.add_peaks(compare_peers.round_results([entry]),
                             compare_peers.round_results([entry], "GFLOPS_mean"))
    return result


def row(text, case):
    """The cells of the table row of a case, ratio last."""
    for line in text.splitlines():
        if line.startswith(f"| {case} |"):
            return [cell.strip() for cell in line.strip("|").split("|")][1:]
    raise AssertionError(f"no row for {case} in:\n{text}")


def share_row(text, case):
    """The cells of a case's row in the table of shares of the FMA peak."""
    return row(text.split("| its mean rate |", 1)[1], case)


def header(text):
    line = next(line for line in text.splitlines() if line.startswith("| case |"))
    return [cell.strip() for cell in line.strip("|").split("|")][1:]


class RoundResults(unittest.TestCase):
    def test_best_repetition_and_errors(self):
        results = compare_peers.round_results([
            run_entry("square/64/ours", 10.0),
            run_entry("square/64/ours", 12.0),
            run_entry("square/64/ours", 99.0, run_type="aggregate"),
            run_entry("square/64/blis", 20.0),
            run_entry("square/64/blis", error="the product is wrong"),
            run_entry("square/64/blis", 21.0),
            run_entry("BM_fma_peak/256", 100.0),
        ])
        self.assertEqual(results["square/64/ours"], 12.0)
        self.assertIsInstance(results["square/64/blis"], compare_peers.Errored)
        self.assertEqual(results["square/64/blis"].message, "the product is wrong")
        self.assertEqual(results["BM_fma_peak/256"], 100.0)

    def test_entry_without_gflops_is_an_error(self):
        entry = run_entry("square/64/ours", 1.0)
        del entry["GFLOPS"]
        self.assertIsInstance(compare_peers.round_results([entry])["square/64/ours"],
                              compare_peers.Errored)


class Table(unittest.TestCase):
    def test_clean_run_with_every_peer(self):
        rounds = [{"square/64": {"ours": 90.0, "openblas": 60.0, "blis": 100.0, "blis_skx": 75.0,
                                 "onednn": 80.0, "eigen": 30.0}},
                  {"square/64": {"ours": 80.0, "openblas": 40.0, "blis": 50.0, "blis_skx": 45.0,
                                 "onednn": 100.0, "eigen": 20.0}},
                  {"square/64": {"ours": 70.0, "openblas": 70.0, "blis": 70.0, "blis_skx": 70.0,
                                 "onednn": 70.0, "eigen": 140.0}}]
        text, status = comparison(rounds).report(3)
        self.assertEqual(status, 0)
        self.assertEqual(header(text)[:6],
                         ["ours", "OpenBLAS", "BLIS", "BLIS skx", "oneDNN", "Eigen"])
        # Against each round's faster peer: 0.9, 0.8 and 0.5. The best peer is
        # oneDNN, the highest median (80), though Eigen won a round: 1.125, 0.8, 1.0.
        self.assertEqual(row(text, "square/64"),
                         ["80.0", "60.0", "70.0", "70.0", "80.0", "30.0", "0.80 (0.50-0.90)",
                          "oneDNN", "1.00 (0.80-1.12)"])
        self.assertNotIn("failed", text)

    def test_both_blis_configurations_are_peers(self):
        # BLIS's own choice wins the small case and its skx the large one, and
        # within a case the faster of the two can change from round to round.
        rounds = [{"square/64": {"ours": 60.0, "blis": 80.0, "blis_skx": 40.0},
                   "square/1024": {"ours": 80.0, "blis": 60.0, "blis_skx": 100.0}},
                  {"square/64": {"ours": 60.0, "blis": 50.0, "blis_skx": 40.0},
                   "square/1024": {"ours": 90.0, "blis": 100.0, "blis_skx": 50.0}}]
        text, status = comparison(rounds).report(2)
        self.assertEqual(status, 0)
        self.assertEqual(header(text)[:3], ["ours", "BLIS", "BLIS skx"])
        self.assertEqual(row(text, "square/64"),
                         ["60.0", "65.0", "40.0", "0.97 (0.75-1.20)", "BLIS", "0.97 (0.75-1.20)"])
        self.assertEqual(row(text, "square/1024"),
                         ["85.0", "80.0", "75.0", "0.85 (0.80-0.90)", "BLIS", "1.12 (0.90-1.33)"])

    def test_errored_peer_is_shown_and_left_out_of_the_ratio(self):
        rounds = [{"square/64": {"ours": 50.0, "openblas": 40.0, "blis": "the product is wrong",
                                 "onednn": 100.0}}]
        text, status = comparison(rounds).report(1)
        self.assertEqual(status, 1)
        self.assertEqual(row(text, "square/64"), ["50.0", "40.0", "error", "100.0",
                                                  "0.50 (0.50-0.50)", "oneDNN",
                                                  "0.50 (0.50-0.50)"])
        self.assertIn("square/64/blis: the product is wrong", text)

    def test_missing_or_errored_ours_has_no_ratio(self):
        rounds = [{"matvec/1024": {"openblas": 20.0, "blis": 21.0},
                   "square/128": {"ours": "the product threw: boom", "blis": 90.0},
                   "square/64": {"ours": 80.0, "blis": 90.0}}]
        text, status = comparison(rounds).report(1)
        self.assertEqual(status, 1)
        self.assertEqual(row(text, "matvec/1024"), ["-", "20.0", "21.0", "-", "-", "-"])
        self.assertEqual(row(text, "square/128"), ["error", "-", "90.0", "-", "-", "-"])
        self.assertNotIn("0.00", text)
        self.assertIn("matvec/1024/ours: not in the bench output", text)
        self.assertIn("square/128/ours: the product threw: boom", text)

    def test_every_peer_errored_or_missing_has_no_ratio(self):
        rounds = [{"skinny/16x1024x1024": {"ours": 50.0, "blis": "the product is wrong"},
                   "square/64": {"ours": 50.0, "sgemm_avx2_fma": 49.0}}]
        text, status = comparison(rounds).report(1)
        self.assertEqual(status, 1)
        self.assertEqual(row(text, "skinny/16x1024x1024")[-1], "-")
        self.assertEqual(row(text, "square/64")[-1], "-")

    def test_an_error_in_one_round_marks_the_series(self):
        rounds = [{"square/64": {"ours": 50.0, "blis": 40.0}},
                  {"square/64": {"ours": "the product is wrong", "blis": 40.0}}]
        text, status = comparison(rounds).report(2)
        self.assertEqual(status, 1)
        self.assertEqual(row(text, "square/64"), ["error", "40.0", "-", "-", "-"])

    def test_no_peer_at_all_is_said(self):
        text, status = comparison([{"square/64": {"ours": 50.0}}]).report(1)
        self.assertEqual(status, 0)
        self.assertEqual(header(text)[0], "ours")
        self.assertIn("no peer library", text)

    def test_kernel_columns_come_from_the_run(self):
        rounds = [{"square/64": {"sgemm_avx512f": 3.0, "ours": 1.0, "sgemm_sse2": 2.0,
                                 "onednn": 4.0, "sgemm_avx2_fma": 5.0, "sgemm_new": 6.0}}]
        context = {"kernels": "sse2 avx2_fma avx512f"}
        text, _ = comparison(rounds, context).report(1)
        self.assertEqual(header(text), ["ours", "oneDNN", "sgemm_sse2", "sgemm_avx2_fma",
                                        "sgemm_avx512f", "sgemm_new",
                                        "ours / each round's faster peer: median (range)",
                                        "best peer", "ours / best peer: median (range)"])
        self.assertEqual(row(text, "square/64"), ["1.0", "4.0", "2.0", "5.0", "3.0", "6.0",
                                                  "0.25 (0.25-0.25)", "oneDNN",
                                                  "0.25 (0.25-0.25)"])


class Peaks(unittest.TestCase):
    def test_every_width_is_listed(self):
        peaks = {"BM_fma_peak/512": [190.0, 200.0], "BM_fma_peak/256": [100.0, 98.0],
                 "BM_fma_peak": [97.0, 99.0]}
        rounds = [{"square/64": {"ours": 1.0, "blis": 1.0}}] * 2
        text, status = comparison(rounds, peaks=peaks).report(2)
        self.assertEqual(status, 0)
        self.assertIn("FMA peak: BM_fma_peak median 98.0 (range 97.0-99.0); "
                      "BM_fma_peak/256 median 99.0 (range 98.0-100.0); "
                      "BM_fma_peak/512 median 195.0 (range 190.0-200.0)", text)

    def test_an_errored_peak_fails(self):
        peaks = {"BM_fma_peak/256": ["probe failed"]}
        text, status = comparison([{"square/64": {"ours": 1.0}}], peaks=peaks).report(1)
        self.assertEqual(status, 1)
        self.assertIn("BM_fma_peak/256 error", text)

    def test_no_peak_is_said(self):
        text, _ = comparison([{"square/64": {"ours": 1.0}}]).report(1)
        self.assertIn("FMA peak: not measured", text)
        self.assertNotIn("its fastest call", text)

    def test_squares_are_set_against_the_widest_probe_both_ways(self):
        # Medians: ours 150 on square/1024, the 512-bit probe's fastest call 200
        # and its mean rate 160; the 256-bit probe is narrower and not used.
        # Only square cases get a share, and not one whose ours errored.
        rounds = [{"square/1024": {"ours": 140.0, "onednn": 1.0},
                   "square/64": {"ours": "wrong", "onednn": 1.0},
                   "skinny/1024x16x1024": {"ours": 90.0, "onednn": 1.0}},
                  {"square/1024": {"ours": 160.0, "onednn": 1.0},
                   "square/64": {"ours": 50.0, "onednn": 1.0},
                   "skinny/1024x16x1024": {"ours": 90.0, "onednn": 1.0}}]
        peaks = {"BM_fma_peak/512": [190.0, 210.0], "BM_fma_peak/256": [100.0, 100.0]}
        means = {"BM_fma_peak/512": [150.0, 170.0]}
        text, _ = comparison(rounds, peaks=peaks, peak_means=means).report(2)
        self.assertIn("BM_fma_peak/512 median 200.0 (range 190.0-210.0), "
                      "mean rate median 160.0 (range 150.0-170.0)", text)
        self.assertIn("| case | ours / BM_fma_peak/512: its fastest call | its mean rate |", text)
        self.assertEqual(share_row(text, "square/1024"), ["0.75", "0.94"])
        shares = text.split("its fastest call")[1]
        self.assertNotIn("| square/64 |", shares)
        self.assertNotIn("| skinny/", shares)

    def test_a_probe_without_its_mean_rate_leaves_that_share_out(self):
        rounds = [{"square/1024": {"ours": 100.0, "onednn": 1.0}}]
        text, status = comparison(rounds, peaks={"BM_fma_peak/512": [200.0]}).report(1)
        self.assertEqual(status, 0)
        self.assertNotIn("mean rate median", text)
        self.assertEqual(share_row(text, "square/1024"), ["0.50", "-"])


# A stand-in for matbench_bench: lists its benchmarks and prints, as JSON,
# those the filter finds. square/128's BLIS fails its spot check.
FAKE_BENCH = textwrap.dedent("""\
    import json, re, sys
    names = ["square/64/ours", "square/64/blis", "square/128/ours", "square/128/blis",
             "matvec/1024/blis", "BM_fma_peak/256"]
    args = dict(a[2:].split("=", 1) for a in sys.argv[1:] if "=" in a)
    if args.get("benchmark_list_tests") == "true":
        print("\\n".join(n + "/real_time" for n in names))
        sys.exit(0)
    found = [n for n in names if re.search(args["benchmark_filter"], n)]
    def entry(n):
        if n == "square/128/blis":
            return {"name": n, "run_name": n, "run_type": "iteration", "error_occurred": True,
                    "error_message": "the product is wrong"}
        if n.startswith("BM_fma_peak"):
            return {"name": n, "run_name": n, "run_type": "iteration", "GFLOPS": 20.0,
                    "GFLOPS_mean": 16.0}
        return {"name": n, "run_name": n, "run_type": "iteration", "GFLOPS": 10.0}
    print(json.dumps({"context": {"kernels": "avx2_fma"}, "benchmarks": [entry(n) for n in found]}))
    """)


class CommandLine(unittest.TestCase):
    def run_script(self, *flags):
        with tempfile.TemporaryDirectory() as folder:
            fake = pathlib.Path(folder, "matbench_bench")
            fake.write_text(f"#!{sys.executable}\n{FAKE_BENCH}")
            fake.chmod(0o755)
            cpu = min(os.sched_getaffinity(0))
            return subprocess.run([sys.executable, compare_peers.__file__, "--binary", str(fake),
                                   "--cpu", str(cpu), "--rounds", "2", *flags],
                                  capture_output=True, text=True, check=False)

    def test_clean_cases_exit_zero(self):
        done = self.run_script("--cases", "square/64$")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(row(done.stdout, "square/64"),
                         ["10.0", "10.0", "1.00 (1.00-1.00)", "BLIS", "1.00 (1.00-1.00)"])
        self.assertIn("BM_fma_peak/256 median 20.0 (range 20.0-20.0), mean rate median 16.0",
                      done.stdout)
        self.assertEqual(share_row(done.stdout, "square/64"), ["0.50", "0.62"])

    def test_errored_series_and_missing_ours_exit_one(self):
        done = self.run_script()
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(row(done.stdout, "square/128"), ["10.0", "error", "-", "-", "-"])
        self.assertEqual(row(done.stdout, "matvec/1024"), ["-", "10.0", "-", "-", "-"])

    def test_a_regex_that_finds_no_case_fails(self):
        done = self.run_script("--cases", "nothing")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no case", done.stderr)


if __name__ == "__main__":
    unittest.main()
