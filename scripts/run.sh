#!/usr/bin/env bash
# Builds the engine and runs it in its default mode (the dual poll loop).
# Without a Bluetooth adapter it prints each payload on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=$(VOLKEN_BUILD_APPS=${VOLKEN_BUILD_APPS:-OFF} bash scripts/build.sh --target zentrakeep | tail -n 1)
exec "$dir/engine/zentrakeep" "$@"
