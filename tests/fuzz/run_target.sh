#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, starting from its seed corpus,
# under AddressSanitizer (leaks included) and UBSan. New inputs go to the
# folder VOLKEN_FUZZ_CORPUS names (kept), else to a scratch folder that is
# removed afterwards; an input that crashes, hangs, runs out of memory or
# trips a sanitizer is kept in FINDINGS_DIR. Exits non-zero on a finding.
#   run_target.sh BINARY SEED_DIR SECONDS FINDINGS_DIR [libFuzzer options...]
set -euo pipefail
bin=$1 seeds=$2 seconds=$3 findings=$4
shift 4
# The targets' own files (a private home folder) go to a folder of this run,
# in memory where there is a writable /dev/shm.
tmp_base=/dev/shm
[ -w "$tmp_base" ] || tmp_base=${TMPDIR:-/tmp}
run_tmp=$(mktemp -d "$tmp_base/volken-fuzz-tmp.XXXXXX")
if [ -n "${VOLKEN_FUZZ_CORPUS:-}" ]; then
  scratch=$VOLKEN_FUZZ_CORPUS
  mkdir -p "$scratch"
else
  scratch=$run_tmp/corpus
  mkdir "$scratch"
fi
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}; break; fi
done
# The targets' own log lines are dropped (-close_fd_mask=2); libFuzzer's and
# the sanitizers' reports still reach standard error.
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=2 \
  -artifact_prefix="$findings/" "$@" "$scratch" "$seeds"
