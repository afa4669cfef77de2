#!/usr/bin/env bash
# Sets up, builds and runs ferrosim on its built-in scenario (or on the arguments given).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ferrosim
args=("$@")
[ ${#args[@]} -eq 0 ] && args=(run)
exec build/default/sim/ferrosim "${args[@]}"
