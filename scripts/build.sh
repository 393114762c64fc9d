#!/usr/bin/env bash
# Configures and builds everything into build/ (build-sanitize/ with
# VOLKEN_SANITIZE=1; VOLKEN_BUILD_DIR names another folder). With
# VOLKEN_FUZZ=1 it builds the fuzz targets alone (and the engine libraries
# they link) with clang 16 into build-fuzz/. Extra arguments go to
# `cmake --build`.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VOLKEN_BUILD_JOBS:-$(nproc)}
if [ "${VOLKEN_FUZZ:-0}" = 1 ]; then
  dir=build-fuzz
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DVOLKEN_FUZZ=ON -DVOLKEN_BUILD_APPS=OFF -DVOLKEN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_targets "$@"
  echo "$dir"
  exit 0
fi
if [ "${VOLKEN_SANITIZE:-0}" = 1 ]; then
  dir=build-sanitize; san=ON
else
  dir=build; san=OFF
fi
dir=${VOLKEN_BUILD_DIR:-$dir}
apps=${VOLKEN_BUILD_APPS:-ON}
cmake -S . -B "$dir" -G Ninja -DVOLKEN_SANITIZE="$san" -DVOLKEN_BUILD_APPS="$apps" >/dev/null
cmake --build "$dir" -j "$jobs" "$@"
echo "$dir"
