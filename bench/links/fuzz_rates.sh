#!/bin/sh
# Executions per second of each link fuzz target against the floor (Boost.URL's parse_uri alone,
# fuzz/floor_fuzz.cpp), in the same run:
#   1. libFuzzer: the target and the floor fuzz side by side from the same seeds, each for
#      SECONDS (default 30), same priority; their own "exec/s" figures are compared;
#   2. replay: the *_rate programs run the seeds through the target and through the floor,
#      alternately, ROUNDS times (default 5) for 2 s each; the median of each is compared.
# Usage: bench/links/fuzz_rates.sh <fuzz build folder> [SECONDS] [ROUNDS]
set -eu
build=${1:?usage: $0 <fuzz build folder> [seconds] [rounds]}
seconds=${2:-30}
rounds=${3:-5}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate() { sed -n 's/.*"per_second": \([0-9]*\).*/\1/p'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for t in link nav links; do
  mkdir -p "$work/$t" "$work/$t-floor"
  "$build/fuzz/${t}_fuzz" "$work/$t" "$src/fuzz/$t-seeds" -max_total_time="$seconds" \
      -artifact_prefix="$work/$t-" >"$work/$t.log" 2>&1 &
  "$build/fuzz/floor_fuzz" "$work/$t-floor" "$src/fuzz/$t-seeds" -max_total_time="$seconds" \
      >"$work/$t-floor.log" 2>&1
  wait
  target=$(sed -n 's/.*DONE.*exec\/s: \([0-9]*\).*/\1/p' "$work/$t.log")
  floor=$(sed -n 's/.*DONE.*exec\/s: \([0-9]*\).*/\1/p' "$work/$t-floor.log")
  awk -v t="$t" -v a="$target" -v b="$floor" \
      'BEGIN {printf "libFuzzer %-6s target %7d exec/s  floor %7d exec/s  ratio %.2f\n", t, a, b, a / b}'

  : >"$work/$t.rates"; : >"$work/$t-floor.rates"
  i=0
  while [ "$i" -lt "$rounds" ]; do
    "$build/fuzz/${t}_rate" "$src/fuzz/$t-seeds" 2 | rate >>"$work/$t.rates"
    "$build/fuzz/floor_rate" "$src/fuzz/$t-seeds" 2 | rate >>"$work/$t-floor.rates"
    i=$((i + 1))
  done
  target=$(median <"$work/$t.rates")
  floor=$(median <"$work/$t-floor.rates")
  awk -v t="$t" -v a="$target" -v b="$floor" \
      'BEGIN {printf "replay    %-6s target %7d exec/s  floor %7d exec/s  ratio %.2f\n", t, a, b, a / b}'
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
