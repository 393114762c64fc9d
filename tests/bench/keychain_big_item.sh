#!/usr/bin/env bash
# Resident memory and CPU of the daemon ("zentrakeep oauth") while the apps'
# keychain item ("VOLKEN Claude OAuth") holds a huge secret, read through the
# Secret Service: a private session bus with an unlocked gnome-keyring, and
# local usage fakes (127.0.0.1 only). Every ZENTRAKEEP given runs at the same
# time against the same keyring, each in a home of its own whose Claude
# Code file is the usable credential.
#
#   tests/bench/keychain_big_item.sh [SECONDS] [MEGABYTES] [ZENTRAKEEP...]
#
# Defaults: 60 s, 50 MB (0: no item at all), build/engine/zentrakeep.
# KEYCHAIN_NO_BUS=1 gives the daemons no session bus at all (the floor: the
# loop without any keychain traffic). For each binary it prints
# the largest VmRSS sampled each second after the first 10 s, VmRSS at the
# end, VmHWM (the peak since the start), and the CPU time (user + system)
# of the daemon alone over the same window and its share of one core, in
# clock ticks and as the scheduler counts it (nanoseconds, its threads).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-60}
mb=${2:-50}
shift $(($# < 2 ? $# : 2))
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$root/build/engine/zentrakeep")
warm=10
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/tests/bench/usage_peers.sh"

mkdir -p "$work/run" "$work/data"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
dbus-daemon --session --nofork --print-address=1 >"$work/bus-address" &
for _ in $(seq 100); do [ -s "$work/bus-address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus-address")
(printf test-pass | exec gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1) &
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done
# secret-tool refuses large secrets: a helper of our own stores it.
cc -O2 -o "$work/secret_store" "$root/tests/bench/secret_store.c" $(pkg-config --cflags --libs libsecret-1)
if [ "$mb" -gt 0 ]; then
  python3 -c "import sys; sys.stdout.write('{\"accessToken\":\"' + 'x' * ($mb * 1024 * 1024) + '\"}')" |
    "$work/secret_store" "VOLKEN Claude OAuth" default
fi
# The item's modification time must lie in the past for it to be stamped.
sleep 3
# Every fetch of a secret is one GetSecret(s) call on the bus.
dbus-monitor --session "type='method_call',interface='org.freedesktop.Secret.Service',member='GetSecrets'" \
  "type='method_call',interface='org.freedesktop.Secret.Item',member='GetSecret'" >"$work/fetches" 2>/dev/null &

daemon_bus=$DBUS_SESSION_BUS_ADDRESS
[ -z "${KEYCHAIN_NO_BUS:-}" ] || daemon_bus=""
pids=()
for i in "${!bins[@]}"; do
  cp -r "$work/home" "$work/home-$i"
  env -i HOME="$work/home-$i" PATH="$work/bin:/usr/bin:/bin" \
    VOLKEN_CHATGPT_URL="$url" VOLKEN_ANTHROPIC_API_URL="$url" VOLKEN_CLAUDE_PLATFORM_URL="$url" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" DBUS_SESSION_BUS_ADDRESS="$daemon_bus" \
    XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
    "$(realpath "${bins[$i]}")" oauth >"$work/stdout-$i" 2>"$work/stderr-$i" &
  pids+=($!)
done

hz=$(getconf CLK_TCK)
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# Nanoseconds on a CPU, summed over the daemon's threads (exact where the
# tick count above rounds to 10 ms), and the number of threads.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
threads() { ls /proc/"$1"/task | wc -l; }
sleep "$warm"
declare -A start_cpu start_ns start_threads max_rss
for p in "${pids[@]}"; do
  start_cpu[$p]=$(cpu "$p")
  start_ns[$p]=$(cpu_ns "$p")
  start_threads[$p]=$(threads "$p")
  max_rss[$p]=0
done
for _ in $(seq "$secs"); do
  sleep 1
  for p in "${pids[@]}"; do
    r=$(awk '/^VmRSS/{print $2}' "/proc/$p/status")
    [ "$r" -gt "${max_rss[$p]}" ] && max_rss[$p]=$r
  done
done
for i in "${!pids[@]}"; do
  p=${pids[$i]}
  used=$(($(cpu "$p") - start_cpu[$p]))
  used_ns=$(($(cpu_ns "$p") - start_ns[$p]))
  end_threads=$(threads "$p")
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$p/status")
  hwm=$(awk '/^VmHWM/{print $2}' "/proc/$p/status")
  if [ -n "${KEYCHAIN_SMAPS:-}" ]; then
    awk '/^[0-9a-f]+-[0-9a-f]+ /{name=$1" "$6} /^Rss:/{if($2>=1024) printf "  %6d kB %s\n", $2, name}' "/proc/$p/smaps"
  fi
  kill -INT "$p"
  awk -v b="${bins[$i]}" -v s="$secs" -v m="${max_rss[$p]}" -v r="$rss" -v h="$hwm" -v u="$used" -v hz="$hz" -v mb="$mb" 'BEGIN{
    printf "%s, %d MB item, %d s after %d s: VmRSS max %d kB, at end %d kB; VmHWM %d kB; CPU %.2f s = %.3f %% of one core\n",
      b, mb, s, '"$warm"', m, r, h, u/hz, 100*u/hz/s}'
  awk -v n="$used_ns" -v s="$secs" -v a="${start_threads[$p]}" -v b="$end_threads" 'BEGIN{
    printf "  scheduler: %.1f ms on a CPU = %.4f %% of one core; threads %d -> %d\n", n/1e6, 100*n/1e9/s, a, b}'
  grep -c '^{' "$work/stdout-$i" | sed 's/^/  payload lines: /'
done
echo "secret fetches on the bus (all binaries): $(grep -c 'member=GetSecret' "$work/fetches" || true)"
