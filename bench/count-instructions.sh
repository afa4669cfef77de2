#!/usr/bin/env bash
# Counts the instructions one ferrosim process spends on a scenario, exactly, with callgrind:
#   bench/count-instructions.sh [BUILD-DIR] [--json | --timeline] [builtin | FAMILY SIZE]
# (default: build/default, the built-in scenario). The run is `--quiet`; with --json it is
# `--json FILE`: the whole report written and the whole timeline printed; with --timeline it has
# no option, as README's first command runs it: the whole timeline printed. CALLGRIND_OUT=FILE
# keeps the profile there (for callgrind_annotate); CALLGRIND_OPTIONS adds options of callgrind's
# own (fit-instructions.sh --apart counts with --toggle-collect). Valgrind keeps the address range of the
# default object base for itself on i386, so the scenario is played with its objects placed at
# 0x41000000 instead; nothing else changes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default
if [ -d "${1:-}" ]; then build=$1; shift; fi
json=false
timeline=false
if [ "${1:-}" = --json ]; then json=true; shift; fi
if [ "${1:-}" = --timeline ]; then timeline=true; shift; fi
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
mode=(--quiet)
if $json; then mode=(--json "$work/report.json"); fi
if $timeline; then mode=(); fi
# shellcheck disable=SC2086 # the options are words of their own
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" ${CALLGRIND_OPTIONS:-} \
  "$ferrosim" run "$work/scenario.yaml" "${mode[@]}" > /dev/null 2> "$work/valgrind.txt" || {
  cat "$work/valgrind.txt" >&2
  exit 1
}
if [ -n "${CALLGRIND_OUT:-}" ]; then cp "$work/callgrind.out" "$CALLGRIND_OUT"; fi
count=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/valgrind.txt")
printf '%s%s: %s instructions\n' "$name" "$($json && echo " --json"; $timeline && echo " --timeline")" "$count"
