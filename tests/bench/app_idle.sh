#!/usr/bin/env bash
# Resident memory and CPU time of the menu-bar app while idle: VOLKEN under
# Xvfb with a tray (tests/fakes/sni_host.py) on a private session bus,
# supervising the real engine, which polls local fakes of both usage
# endpoints (127.0.0.1 only) and finds no Bluetooth bus.
#
#   tests/bench/app_idle.sh [BUILD-DIR] [SECONDS]
#
# Defaults: build, 300 s, sampled after 10 s of start-up. Prints the app's
# VmRSS at the start and end of the sample, VmHWM, and the CPU time (user +
# system) of the app alone over the sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build}")
secs=${2:-300}
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

. "$root/tests/bench/usage_peers.sh"

Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
read -r bus buspid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd ' ')
DBUS_SESSION_BUS_ADDRESS="$bus" /usr/bin/python3 "$root/tests/fakes/sni_host.py" >"$work/tray.log" 2>&1 &
for _ in $(seq 100); do grep -q READY "$work/tray.log" && break; sleep 0.1; done
grep -q READY "$work/tray.log" || { echo "tray did not start" >&2; exit 1; }

env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" DISPLAY=:97 DBUS_SESSION_BUS_ADDRESS="$bus" \
  XDG_RUNTIME_DIR="$work" VOLKEN_CHATGPT_URL="$url" VOLKEN_ANTHROPIC_API_URL="$url" \
  VOLKEN_UPDATE_URL="$url" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$build/VOLKEN.app/Contents/MacOS/VOLKEN" >"$work/app.log" 2>&1 &
pid=$!
sleep 10
hz=$(getconf CLK_TCK)
cpu() { sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'; }
rss0=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
c0=$(cpu)
sleep "$secs"
c1=$(cpu)
rss1=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/{print $2}' "/proc/$pid/status")
engines=$(pgrep -c -P "$pid" zentrakeep || true)
items=$(grep -c '^ITEM ' "$work/tray.log" || true)
lines=$(wc -l <"$work/home/Library/Logs/VOLKEN/zentrakeep.log" 2>/dev/null || echo 0)
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
kill "$buspid" 2>/dev/null || true
awk -v s="$secs" -v a="$c0" -v b="$c1" -v hz="$hz" -v r0="$rss0" -v r1="$rss1" -v h="$hwm" -v e="$engines" -v t="$items" -v l="$lines" 'BEGIN{
  cpu=(b-a)/hz
  printf "idle %d s: VmRSS %d kB at start, %d kB at end, VmHWM %d kB; CPU %.2f s = %.3f %% of one core; %d engine(s) running, %d tray item(s), %d engine log lines\n",
    s, r0, r1, h, cpu, 100*cpu/s, e, t, l}'
