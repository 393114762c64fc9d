#!/usr/bin/env bash
# Resident memory and CPU time of the daemon ("zentrakeep oauth") over a
# real-time run in standard-output mode, against local fakes of both usage
# endpoints (127.0.0.1 only) and with no Bluetooth bus.
#
#   tests/bench/daemon_footprint.sh [ZENTRAKEEP] [SECONDS]
#
# Defaults: build/engine/zentrakeep, 600 s. Prints VmRSS and VmHWM at the
# end, the CPU time (user + system) and its share of one core, the CPU time
# of the children it waited for (the `pgrep` of each tick), and the share of
# one core of both together. `pgrep` is a stand-in that reports a running
# Codex.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/engine/zentrakeep}")
secs=${2:-600}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/tests/bench/usage_peers.sh"

env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" \
  VOLKEN_CHATGPT_URL="$url" VOLKEN_ANTHROPIC_API_URL="$url" VOLKEN_CLAUDE_PLATFORM_URL="$url" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$bin" oauth >"$work/stdout" 2>"$work/stderr" &
pid=$!
sleep "$secs"
hz=$(getconf CLK_TCK)
read -r utime stime cutime cstime < <(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12, $13, $14, $15}')
rss=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/{print $2}' "/proc/$pid/status")
grep -E '^(Pss|Shared_Clean|Private_Clean|Private_Dirty):' "/proc/$pid/smaps_rollup" | tr -s ' ' | paste -sd ' '
if [ -n "${FOOTPRINT_SMAPS:-}" ]; then
  awk '/^[0-9a-f]+-[0-9a-f]+ /{name=$6} /^Rss:/{rss[name]+=$2} END{for(n in rss) if(rss[n]>=100) printf "%6d kB %s\n", rss[n], n}' \
    "/proc/$pid/smaps" | sort -rn
fi
kill -INT "$pid"; wait "$pid" || true
lines=$(wc -l <"$work/stdout")
requests=$(wc -l <"$work/requests.log")
awk -v s="$secs" -v u="$utime" -v t="$stime" -v hz="$hz" -v cu="$cutime" -v cs="$cstime" -v rss="$rss" -v hwm="$hwm" -v l="$lines" -v r="$requests" 'BEGIN{
  cpu=(u+t)/hz
  kids=(cu+cs)/hz
  printf "run %d s: VmRSS %d kB, VmHWM %d kB, CPU %.2f s (user %.2f, system %.2f) = %.3f %% of one core; children %.2f s; together %.3f %% of one core; %d payload lines, %d usage requests\n",
    s, rss, hwm, cpu, u/hz, t/hz, 100*cpu/s, kids, 100*(cpu+kids)/s, l, r}'
