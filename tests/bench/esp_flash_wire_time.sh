#!/usr/bin/env bash
# The 1 MiB image write at 921,600 baud against the ROM boot-loader simulator
# pacing both directions at the line rate (tests/fakes/esp_rom_sim.py
# --pace), as a ratio to the time the image's bytes alone need on the wire.
# It runs the disabled test EspLoader.OneMebibyteAt921600StaysNearTheWireTime
# of each build folder given, the folders taking turns, and prints every
# round's ratio and the median per folder.
#
#   tests/bench/esp_flash_wire_time.sh [ROUNDS] BUILD_DIR...
#
# Defaults: 3 rounds, build/. For a change against main in one run, build
# main's esp_loader_test in a folder of its own and give both folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=3
if [[ ${1:-} =~ ^[0-9]+$ ]]; then rounds=$1; shift; fi
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=("$root/build")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for ((r = 1; r <= rounds; r++)); do
  for i in "${!dirs[@]}"; do
    out=$("${dirs[$i]}/platform/esp_loader/esp_loader_test" --gtest_also_run_disabled_tests \
      --gtest_filter='EspLoader.DISABLED_OneMebibyteAt921600StaysNearTheWireTime' 2>&1 || true)
    ratio=$(sed -n 's/.*ratio \([0-9.]*\).*/\1/p' <<<"$out")
    if [ -z "$ratio" ]; then
      echo "no ratio from ${dirs[$i]}:" >&2
      echo "$out" >&2
      exit 1
    fi
    echo "$ratio" >>"$work/$i"
    echo "round $r ${dirs[$i]}: $(grep -o '1 MiB written.*' <<<"$out")"
  done
done
for i in "${!dirs[@]}"; do
  echo "median ratio ${dirs[$i]}: $(sort -n "$work/$i" | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')"
done
