#!/usr/bin/env python3
"""Times two sides of one comparison as whole processes, from the outside.

  compare.py <title> <runs> <side-a.json> <side-b.json>

A side file holds {"name": ..., "prepare": "<sh text>", "steps": [[argv...], ...]}.
Each round runs `prepare` (untimed), then the steps one after the other
(timed: from the first start to the last exit; a failed step ends the
bench). Rounds alternate which side goes first, after one untimed warm-up
round. Prints, per side, the median with the quartiles and the extremes,
then the ratio of the medians and the median of the per-round ratios.
"""
import json
import statistics
import subprocess
import sys
import time


def load(path):
    with open(path) as f:
        return json.load(f)


def run_side(side):
    if side.get("prepare"):
        subprocess.run(["sh", "-c", side["prepare"]], check=True)
    start = time.perf_counter()
    for argv in side["steps"]:
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            sys.exit(f"{side['name']}: {' '.join(argv)} failed ({done.returncode}): "
                     f"{done.stderr.decode(errors='replace').strip()}")
    return time.perf_counter() - start


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def line(name, values):
    q1, q3 = quartiles(values)
    return (f"  {name:<28} median {statistics.median(values):6.3f} s   "
            f"quartiles {q1:6.3f} .. {q3:6.3f}   range {min(values):6.3f} .. {max(values):6.3f}")


def main():
    title, runs, a, b = sys.argv[1], int(sys.argv[2]), load(sys.argv[3]), load(sys.argv[4])
    run_side(a)
    run_side(b)
    times = {"a": [], "b": []}
    for i in range(runs):
        order = ("a", "b") if i % 2 == 0 else ("b", "a")
        for key in order:
            times[key].append(run_side(a if key == "a" else b))
    ratios = [x / y for x, y in zip(times["a"], times["b"])]
    r1, r3 = quartiles(ratios)
    print(f"{title} ({runs} rounds, order alternating, whole processes)")
    print(line(a["name"], times["a"]))
    print(line(b["name"], times["b"]))
    print(f"  ratio of medians {statistics.median(times['a']) / statistics.median(times['b']):.2f}   "
          f"per-round ratio median {statistics.median(ratios):.2f} "
          f"(quartiles {r1:.2f} .. {r3:.2f})")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
