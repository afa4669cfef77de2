#!/usr/bin/env bash
# Counts the instructions of one ferrosim process (count-instructions.sh) for a family of
# generated scenarios at each size given, in parallel, and fits their growth (fit_growth):
#   bench/fit-instructions.sh [BUILD-DIR] [--json] FAMILY SIZE...
# Prints "SIZE INSTRUCTIONS" for each size, then the fit and the share of the n^2 term.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default
if [ -d "${1:-}" ]; then build=$1; shift; fi
json=()
if [ "${1:-}" = --json ]; then json=(--json); shift; fi
[ $# -ge 4 ] || { echo "usage: bench/fit-instructions.sh [BUILD-DIR] [--json] FAMILY SIZE SIZE SIZE..." >&2; exit 2; }
family=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in "$@"; do
  bench/count-instructions.sh "$build" ${json[@]+"${json[@]}"} "$family" "$size" > "$work/$size" &
done
wait
for size in "$@"; do
  count=$(sed -n 's/.*: \([0-9]*\) instructions$/\1/p' "$work/$size")
  [ -n "$count" ] || { echo "fit-instructions: no count for $family $size" >&2; exit 1; }
  echo "$size $count"
done | tee "$work/points"
"$build/bench/fit_growth" < "$work/points"
