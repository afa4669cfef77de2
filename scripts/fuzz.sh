#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with Debian's clang (the fuzz preset) and runs each for a few
# seconds, as CI does; `--seconds N` runs each for N seconds instead, and names after the options
# run only those targets (scenario, resources, requirements, config_space, bridge_requirements).
#
# Each target starts from its seeds (fuzz/corpus/NAME) and the inputs that once crashed it
# (fuzz/regressions/NAME), and grows a corpus of its own in build/fuzz/corpus/NAME, kept between
# runs. A crash stops the run: the input is left in build/fuzz/crashes/NAME/; once the fault is
# fixed, the input goes into fuzz/regressions/NAME, which the normal test suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=5
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1 (try --help)" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: --seconds takes a whole number of seconds above 0, not '$seconds'" >&2
  exit 2
fi
if [ ${#targets[@]} -eq 0 ]; then
  targets=(scenario resources requirements config_space bridge_requirements)
fi

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

status=0
for name in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$name
  crashes=build/fuzz/crashes/$name
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $name for ${seconds}s" >&2
  seeds=()
  for dir in fuzz/corpus/"$name" fuzz/regressions/"$name"; do [ -d "$dir" ] && seeds+=("$dir"); done
  # -max_len: the seeds are small and larger inputs only slow a run down; -timeout: an input
  # that takes ten seconds is a hang, a fault like a crash.
  if ! build/fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$corpus" "${seeds[@]}" 2> build/fuzz/"$name".log; then
    tail -n 60 build/fuzz/"$name".log >&2
    echo "fuzz: $name failed; the input is in $crashes/ (log: build/fuzz/$name.log)" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' build/fuzz/"$name".log | sed "s/^/fuzz: $name: /" >&2 || true
  fi
done
exit $status
