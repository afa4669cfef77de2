#!/usr/bin/env bash
# Insert/remove cycles on one machine, with the process's resident and peak memory after 1, 10,
# 100, ... cycles and at the end (not run by CI):
#   bench/soak.sh [BUILD-DIR] [CYCLES]
# (default: build/default, 1000000 cycles).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cycles=${2:-1000000}
[ -x "$build/bench/soak" ] || { echo "soak: no $build/bench/soak (build first)" >&2; exit 2; }
exec "$build/bench/soak" "$cycles"
