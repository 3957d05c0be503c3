#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Tests start their own redis-server and Elasticsearch stand-in on free
# loopback ports and stop them again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
# The input parsers under libFuzzer, briefly; FUZZ_SECONDS=300 for a long run.
scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
ctest --preset default -j2
