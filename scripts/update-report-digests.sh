#!/usr/bin/env bash
# Plays the report corpus (tests/report_corpus) with the default build and writes the digests of
# what it printed into tests/report_corpus/digests/, for a change that is meant to alter output.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default
FERRO_UPDATE_DIGESTS=1 ctest --preset default -R '^report_corpus\.' --output-on-failure
git status --short tests/report_corpus/digests
