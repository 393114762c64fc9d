#!/usr/bin/env bash
# Configures and builds everything into build/ (build-sanitize/ with
# VOLKEN_SANITIZE=1). Extra arguments go to `cmake --build`.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VOLKEN_SANITIZE:-0}" = 1 ]; then
  dir=build-sanitize; san=ON
else
  dir=build; san=OFF
fi
apps=${VOLKEN_BUILD_APPS:-ON}
cmake -S . -B "$dir" -G Ninja -DVOLKEN_SANITIZE="$san" -DVOLKEN_BUILD_APPS="$apps" >/dev/null
jobs=${VOLKEN_BUILD_JOBS:-$(nproc)}
cmake --build "$dir" -j "$jobs" "$@"
echo "$dir"
