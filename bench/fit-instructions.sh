#!/usr/bin/env bash
# Counts the instructions of one ferrosim process (count-instructions.sh) for a family of
# generated scenarios at each size given, in parallel, and fits their growth (fit_growth):
#   bench/fit-instructions.sh [BUILD-DIR] [--json] [--apart FUNCTION[,FUNCTION...]] FAMILY SIZE...
# Prints "SIZE INSTRUCTIONS" for each size, then the fit and the share of the n^2 term.
#
# --apart: the cost of the named functions is taken apart from the rest. At each size their
# inclusive cost is read from the profile (callgrind_inclusive: the calls into each, so every
# activation is counted once whatever its callers, and a recursive one's inner activations,
# which callgrind names F'2, are inside the outer one's cost already). Prints "SIZE WHOLE F...
# REMAINDER", the fit of the whole, the fit of the whole without the named functions, and each
# one's own fit (its n^2 term is its cost per unit^2). The calls in a profile cannot show one
# named function running inside another, which the sum would count twice, so at the largest
# size each is counted again alone (--collect-atstart=no --toggle-collect=F: only what runs
# while F runs): that count must be F's inclusive cost (true only if F never runs inside itself,
# where the toggle would stop counting), and no other named function may appear in it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default
if [ -d "${1:-}" ]; then build=$1; shift; fi
json=()
if [ "${1:-}" = --json ]; then json=(--json); shift; fi
apart=()
if [ "${1:-}" = --apart ]; then
  [ -n "${2:-}" ] || { echo "fit-instructions: --apart needs FUNCTION[,FUNCTION...]" >&2; exit 2; }
  IFS=, read -r -a apart <<< "$2"
  shift 2
fi
[ $# -ge 4 ] || {
  echo "usage: bench/fit-instructions.sh [BUILD-DIR] [--json] [--apart FUNCTION[,FUNCTION...]] FAMILY SIZE SIZE SIZE..." >&2
  exit 2
}
family=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {  # count NAME [CALLGRIND_OPTIONS] SIZE: the count and, with --apart, the profile
  local out=$1 options=$2 size=$3
  if [ ${#apart[@]} -gt 0 ]; then
    CALLGRIND_OPTIONS=$options CALLGRIND_OUT="$work/$out.cg" \
      bench/count-instructions.sh "$build" ${json[@]+"${json[@]}"} "$family" "$size" > "$work/$out"
  else
    bench/count-instructions.sh "$build" ${json[@]+"${json[@]}"} "$family" "$size" > "$work/$out"
  fi
}
instructions() { sed -n 's/.*: \([0-9]*\) instructions$/\1/p' "$work/$1"; }
for size in "$@"; do count "$size" "" "$size" & done
largest=$(printf '%s\n' "$@" | sort -n | tail -1)
for function in ${apart[@]+"${apart[@]}"}; do
  count "alone-$function" "--collect-atstart=no --toggle-collect=$function" "$largest" &
done
wait
for size in "$@"; do
  total=$(instructions "$size")
  [ -n "$total" ] || { echo "fit-instructions: no count for $family $size" >&2; exit 1; }
  if [ ${#apart[@]} -eq 0 ]; then
    echo "$size $total"
    continue
  fi
  "$build/bench/callgrind_inclusive" "$work/$size.cg" "${apart[@]}" > "$work/$size.apart"
  line="$size $total"
  rest=$total
  for function in "${apart[@]}"; do
    cost=$(awk -v f="$function" '$1 == f { print $2 }' "$work/$size.apart")
    echo "$size $cost" >> "$work/points.$function"
    line="$line $cost"
    rest=$((rest - cost))
  done
  echo "$size $rest" >> "$work/points.rest"
  echo "$line $rest"
done | tee "$work/points"
if [ ${#apart[@]} -eq 0 ]; then
  "$build/bench/fit_growth" < "$work/points"
  exit 0
fi
for function in "${apart[@]}"; do
  alone=$(instructions "alone-$function")
  "$build/bench/callgrind_inclusive" "$work/alone-$function.cg" "${apart[@]}" > "$work/alone-$function.apart"
  expected=$(awk -v s="$largest" '$1 == s { print $2 }' "$work/points.$function")
  [ "$alone" = "$expected" ] || {
    echo "fit-instructions: $function alone counts $alone at $largest, its calls $expected: it runs inside itself, or its calls are not what the profile says" >&2
    exit 1
  }
  while read -r other cost _; do
    [ "$other" = "$function" ] || [ "$other" = total ] || [ "$cost" = 0 ] || {
      echo "fit-instructions: $other runs inside $function ($cost instructions at $largest): the sum counts it twice" >&2
      exit 1
    }
  done < "$work/alone-$function.apart"
done
echo "whole: $("$build/bench/fit_growth" < <(cut -d' ' -f1,2 "$work/points"))"
echo "without ${apart[*]}: $("$build/bench/fit_growth" < "$work/points.rest")"
for function in "${apart[@]}"; do
  echo "$function: $("$build/bench/fit_growth" < "$work/points.$function")"
done
