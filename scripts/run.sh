#!/usr/bin/env bash
# Builds the engine and runs it in its default mode (the dual poll loop).
# Without a Bluetooth adapter it prints each payload on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A folder of its own: the engine alone is configured without the apps, and
# build/ (the test command's) keeps its configuration.
run_dir=build-run
[ "${VOLKEN_SANITIZE:-0}" = 1 ] && run_dir=build-run-sanitize
dir=$(VOLKEN_BUILD_DIR=$run_dir VOLKEN_BUILD_APPS=${VOLKEN_BUILD_APPS:-OFF} bash scripts/build.sh --target zentrakeep | tail -n 1)
exec "$dir/engine/zentrakeep" "$@"
