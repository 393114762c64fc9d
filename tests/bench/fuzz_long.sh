#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each (default 600),
# PARALLEL at a time (default 3) at low priority, each from its seed corpus
# into a scratch corpus outside the repository, and prints executions and
# findings per target. A target that finds something is started again from
# its grown corpus until its time is up, so one finding does not end its run.
#   tests/bench/fuzz_long.sh [SECONDS] [PARALLEL] [TARGET...]
# The scratch folder (VOLKEN_FUZZ_SCRATCH, default a new one under /tmp)
# keeps the corpora, the findings, each target's log and the binaries run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
parallel=${2:-3}
shift $(($# < 2 ? $# : 2))
fuzz_dir=$(VOLKEN_FUZZ=1 bash scripts/build.sh | tail -n 1)
scratch=${VOLKEN_FUZZ_SCRATCH:-$(mktemp -d /tmp/volken-fuzz-long.XXXXXX)}
mkdir -p "$scratch"
# The targets run from a copy, so a rebuild meanwhile does not change them.
mkdir -p "$scratch/bin"
cp "$fuzz_dir"/tests/fuzz/fuzz_* "$scratch/bin/"
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# One target for its whole time; writes "<target> <seconds> <executions>
# <findings> <artifacts...>" to its result file.
run_one() {
  local name=$1 corpus=${1#fuzz_}
  local log="$scratch/$name.log" findings="$scratch/findings/$corpus"
  local start now left execs=0 runs=0 n
  start=$(date +%s)
  : >"$log"
  while :; do
    now=$(date +%s)
    left=$((seconds - (now - start)))
    [ "$left" -gt 0 ] || break
    runs=$((runs + 1))
    VOLKEN_FUZZ_CORPUS="$scratch/corpus/$corpus" nice -n 10 bash tests/fuzz/run_target.sh \
      "$scratch/bin/$name" "tests/fuzz/corpus/$corpus" "$left" "$findings" >"$log.run" 2>&1 || true
    cat "$log.run" >>"$log"
    # The final count, or the last progress line when the run was cut short.
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log.run" | tail -n 1)
    [ -n "$n" ] || n=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log.run" | tail -n 1)
    execs=$((execs + ${n:-0}))
    # A target that fails before it runs anything would only fail again.
    [ "${n:-0}" -gt 0 ] || break
  done
  rm -f "$log.run"
  local artifacts
  artifacts=$(cd "$findings" 2>/dev/null && ls -1 | tr '\n' ' ')
  echo "$name $(($(date +%s) - start)) $execs $(echo "$artifacts" | wc -w) $runs $artifacts" >"$scratch/$name.result"
}

for name in "${targets[@]}"; do
  [ -x "$scratch/bin/$name" ] || { echo "no fuzz target $name" >&2; exit 1; }
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$name" &
done
wait

printf '%-26s %8s %14s %10s %9s  %s\n' target seconds executions exec/s findings artifacts
for name in "${targets[@]}"; do
  read -r n secs execs found runs artifacts <"$scratch/$name.result"
  printf '%-26s %8s %14s %10s %9s  %s\n' "$n" "$secs" "$execs" "$((execs / (secs > 0 ? secs : 1)))" "$found" "${artifacts:--}"
done
echo "corpora, findings and logs: $scratch"
