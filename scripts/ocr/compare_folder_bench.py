#!/usr/bin/python3
"""Runs the OCR folder benchmark of two builds in turn and prints the medians side by side.

Usage: compare_folder_bench.py PICTURES BEFORE_BENCH AFTER_BENCH [--threads 1,2,4,8] [--rounds 2]

PICTURES is a folder made by make_bench_pictures.py; BEFORE_BENCH and AFTER_BENCH are two
ocr_folder_bench executables (for example main's build/bench/ocr/ocr_folder_bench and a
branch's). Each thread count runs in a process of its own (for its peak memory), the two builds
alternating (before, after, before, after, ...), so that a change in the machine's load touches
both alike. A thread count that a benchmark does not offer (one below the number of CPUs the
process may use) runs with the process limited to that many CPUs (taskset), and so does the same
count of the other build. Prints, per thread count and build, the median of each figure over the
rounds; the raw JSON of every run is kept in the folder given by --keep.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

FIGURES = ["total_s", "cpu_s", "cpu_pct", "decode_s", "read_s", "detect_s", "recognize_s", "merge_s",
           "paragraphs_s", "decode_cpu_s", "detect_cpu_s", "recognize_cpu_s", "peak_mib",
           "page_s", "crop_s", "screen_s", "small_s", "doc_s", "cer_en_pct", "cer_zh_pct",
           "cer_en_nospace_pct", "cer_zh_nospace_pct", "en_words", "en_long_words"]


def offered(bench):
    listing = subprocess.run([bench, "--benchmark_list_tests"], check=True, capture_output=True,
                             text=True).stdout
    return {int(line.split("threads:")[1].split("/")[0])
            for line in listing.splitlines() if "BM_Folder/threads:" in line}


def run(bench, threads, limit, pictures, out):
    command = [bench, f"--benchmark_filter=BM_Folder/threads:{threads}/",
               f"--benchmark_out={out}", "--benchmark_out_format=json"]
    if limit:
        command = ["taskset", "-c", f"0-{threads - 1}"] + command
    subprocess.run(command, check=True, env=dict(os.environ, QV_OCR_BENCH_PICTURES=pictures),
                   stdout=subprocess.DEVNULL)
    with open(out, encoding="utf-8") as f:
        result = json.load(f)["benchmarks"][0]
    if "cpu_s" not in result and "cpu_pct" in result:  # benchmarks that give only the share
        result["cpu_s"] = result["cpu_pct"] * result["total_s"] / 100
    return {name: result[name] for name in FIGURES if name in result}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pictures")
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--keep", default=tempfile.mkdtemp(prefix="ocr-folder-bench-"))
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    builds = {"before": args.before, "after": args.after}
    available = {name: offered(path) for name, path in builds.items()}
    results = {(t, name): [] for t in counts for name in builds}
    for round_number in range(args.rounds):
        for t in counts:
            limit = any(t not in available[name] for name in builds)
            for name, path in builds.items():
                out = os.path.join(args.keep, f"{name}-threads{t}-round{round_number + 1}.json")
                figures = run(path, t, limit, args.pictures, out)
                results[(t, name)].append(figures)
                print(f"round {round_number + 1} threads {t} {name}: "
                      f"total {figures['total_s']:.1f} s, cpu {figures.get('cpu_s', 0):.1f} s",
                      file=sys.stderr, flush=True)
    print(f"medians of {args.rounds} rounds (raw runs in {args.keep})")
    shown = [f for f in FIGURES if any(f in r for runs in results.values() for r in runs)]
    print("threads build " + " ".join(shown))
    for t in counts:
        for name in builds:
            runs = results[(t, name)]
            values = []
            for figure in shown:
                numbers = [r[figure] for r in runs if figure in r]
                values.append(f"{statistics.median(numbers):.2f}" if numbers else "-")
            print(f"{t} {name} " + " ".join(values))


if __name__ == "__main__":
    main()
