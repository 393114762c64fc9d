#!/usr/bin/env bash
# Builds every program and runs every test. Installs what it needs first.
# VOLKEN_SANITIZE=1 runs the suite under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=$(bash scripts/build.sh | tail -n 1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$dir"
ctest --output-on-failure -j "${VOLKEN_TEST_JOBS:-4}" --timeout 600 "$@"
