#!/usr/bin/env python3
"""Pools the pairs of rounds of several runs of guard_click_bench (their GUARD_BENCH_SAMPLES files)
and prints, per link, what one run prints under `paired`: the median of the pairs' ratios
(guarded / bare, press to commit) and differences (ms), their quartiles, and a 95 % bootstrap
interval of the median. At a load where one run's interval is too wide to decide 1.05, the
pooled pairs of several runs of the same build can.

    pool_pairs.py RUN.csv [RUN.csv ...]
"""
import argparse
import csv
import random
import statistics
import sys


def pairs_of(path):
    """(link, guarded ms, bare ms) of each pair of rounds 2k, 2k + 1 of the run in `path`."""
    with open(path, newline="") as f:
        rounds = {int(r["round"]): r for r in csv.DictReader(f)}
    out = []
    for n, r in sorted(rounds.items()):
        partner = rounds.get(n + 1)
        if n % 2 or partner is None or not r["press_to_commit_ms"] or not partner["press_to_commit_ms"]:
            continue
        on, off = (r, partner) if r["guarded"] == "1" else (partner, r)
        out.append((r["link"], float(on["press_to_commit_ms"]), float(off["press_to_commit_ms"])))
    return out


def quantile(values, q):
    v = sorted(values)
    at = q * (len(v) - 1)
    below = int(at)
    above = min(below + 1, len(v) - 1)
    return v[below] + (v[above] - v[below]) * (at - below)


def summary(values, resamples=2000):
    draw = random.Random(0x5EED)
    medians = [statistics.median(draw.choices(values, k=len(values))) for _ in range(resamples)]
    return {
        "pairs": len(values),
        "median": statistics.median(values),
        "quartiles": [quantile(values, 0.25), quantile(values, 0.75)],
        "interval_95": [quantile(medians, 0.025), quantile(medians, 0.975)],
    }


def shown(s, decimals):
    r = lambda x: round(x, decimals)
    return (f'{{"pairs": {s["pairs"]}, "median": {r(s["median"])}, "quartiles": {[r(x) for x in s["quartiles"]]}, '
            f'"interval_95": {[r(x) for x in s["interval_95"]]}}}')


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.strip(), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="+", metavar="RUN.csv", help="a run's GUARD_BENCH_SAMPLES file")
    paths = parser.parse_args(argv).runs
    try:
        pairs = [p for path in paths for p in pairs_of(path)]
    except (OSError, KeyError, ValueError, csv.Error) as e:
        parser.error(f"cannot read the runs: {e!r}")
    for link in sorted({p[0] for p in pairs}):
        mine = [p for p in pairs if p[0] == link and p[2] > 0]
        ratios = [on / off for _, on, off in mine]
        differences = [on - off for _, on, off in mine]
        print(f'"{link}": {{"runs": {len(paths)}, "ratio": {shown(summary(ratios), 3)},\n'
              f'  "difference_ms": {shown(summary(differences), 2)}}}')
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
