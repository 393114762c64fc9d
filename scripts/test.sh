#!/usr/bin/env bash
# Builds every program and runs every test, then builds the fuzz targets
# (clang 16, build-fuzz/) and runs each for a few seconds. Installs what it
# needs first. VOLKEN_SANITIZE=1 runs the suite under AddressSanitizer and
# UBSan (the fuzz targets always run under both). Extra arguments go to
# both ctest runs, so `-R fuzz_` runs the fuzz targets alone.
#
# Both runs happen inside a decoy signed-in session (scripts/decoy_session.py):
# the command fails when a test touched its keyring, its session bus or its
# files, as it fails when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=$(bash scripts/build.sh | tail -n 1)
fuzz_dir=$(VOLKEN_FUZZ=1 bash scripts/build.sh | tail -n 1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec /usr/bin/python3 scripts/decoy_session.py --ctest "$dir" --ctest "$fuzz_dir" -- \
  --output-on-failure -j "${VOLKEN_TEST_JOBS:-4}" --timeout 600 "$@"
