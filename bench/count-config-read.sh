#!/usr/bin/env bash
# Counts, with callgrind, the instructions of one configuration read the way the bus driver
# makes it for a function it knows, behind 0, 2, 16 and 64 nested bridges:
#   bench/count-config-read.sh [BUILD-DIR] [READS]
# (default: build/default, 100000 reads). Each depth runs config_read_count twice, with no read
# and with READS reads; the difference over READS is the cost of one read, exact.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
reads=${2:-100000}
probe=$build/bench/config_read_count
command -v valgrind >/dev/null || { echo "count-config-read: valgrind is not installed" >&2; exit 2; }
[ -x "$probe" ] || { echo "count-config-read: no $probe (build first)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
collected() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$probe" "$1" "$2" 2> "$work/log" || {
    cat "$work/log" >&2
    exit 1
  }
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/log"
}
for depth in 0 2 16 64; do
  none=$(collected "$depth" 0)
  some=$(collected "$depth" "$reads")
  printf 'bridges %2d: %s instructions a read\n' "$depth" $(( (some - none) / reads ))
done
