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

# The unit, integration and end-to-end tests again with AddressSanitizer,
# LeakSanitizer and UBSan; the e2e tests start the sanitized service. A finding
# aborts the test process. The service gets only PATH from its test, so a
# finding there ends it with the sanitizers' default status 1, which fails the
# test that drives it.
cmake --preset asan >/dev/null
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j2 -L 'unit|e2e|integration'

ctest --preset default -j2
