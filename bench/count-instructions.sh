#!/usr/bin/env bash
# Counts the instructions one ferrosim process spends on a scenario, exactly, with callgrind:
#   bench/count-instructions.sh [BUILD-DIR] [builtin | FAMILY SIZE]
# (default: build/default, the built-in scenario). Valgrind keeps the address range of the
# default object base for itself on i386, so the scenario is played with its objects placed at
# 0x41000000 instead; nothing else changes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
shift || true
ferrosim=$build/sim/ferrosim
command -v valgrind >/dev/null || { echo "count-instructions: valgrind is not installed" >&2; exit 2; }
[ -x "$ferrosim" ] || { echo "count-instructions: no $ferrosim (build first)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -eq 0 ] || [ "$1" = builtin ]; then
  name="built-in scenario"
  cp sim/scenario/builtin.yaml "$work/scenario.yaml"
else
  name="$1 $2"
  "$build/bench/gen_scenario" "$1" "$2" > "$work/scenario.yaml"
fi
if grep -q 'object_base:' "$work/scenario.yaml"; then
  sed -i 's/object_base: *0x[0-9a-fA-F]*/object_base: 0x41000000/' "$work/scenario.yaml"
else
  sed -i 's/^settings: {/settings: {object_base: 0x41000000, /' "$work/scenario.yaml"
fi
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$ferrosim" run "$work/scenario.yaml" --quiet > /dev/null 2> "$work/valgrind.txt" || {
  cat "$work/valgrind.txt" >&2
  exit 1
}
count=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/valgrind.txt")
printf '%s: %s instructions\n' "$name" "$count"
