#!/usr/bin/env bash
# The daemon ("zentrakeep oauth") over a long run against a fake unit on the
# fake BlueZ (tests/fakes/bluez_unit.py, on a private bus) that now and then,
# at random, drops its link, freezes its uptime or stalls its write
# acknowledgements past the write time-out, and sends refresh requests. The
# link's and the loop's waits are scaled down (VOLKEN_BLE_TIME_SCALE,
# VOLKEN_LOOP_TIME_SCALE), so the run sees many reconnects. Usage endpoints
# are local fakes (127.0.0.1 only).
#
#   tests/bench/ble_soak.sh [ZENTRAKEEP] [SECONDS] [SEED]
#
# Defaults: build/engine/zentrakeep, 600 s, seed 1. Prints the daemon's
# threads, open descriptors and resident memory once it has settled at the
# start and again at the end (threads and descriptors: the fewest of a few
# looks, since poll workers come and go), then what happened in between.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/engine/zentrakeep}")
secs=${2:-600}
seed=${3:-1}
settle=20
unit=C0:FF:EE:00:00:01
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/tests/bench/usage_peers.sh"

/usr/bin/python3 "$root/tests/fakes/bluez_unit.py" --own-bus \
  --config "{\"units\": [{\"address\": \"$unit\", \"known\": true}]}" >"$work/bluez.out" 2>"$work/bluez.err" &
for _ in $(seq 200); do grep -q '^READY$' "$work/bluez.out" && break; sleep 0.05; done
grep -q '^READY$' "$work/bluez.out" || { echo "fake BlueZ did not start" >&2; cat "$work/bluez.err" >&2; exit 1; }
bus=$(sed -n 's/^BUS //p' "$work/bluez.out")

env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" \
  VOLKEN_CHATGPT_URL="$url" VOLKEN_ANTHROPIC_API_URL="$url" VOLKEN_CLAUDE_PLATFORM_URL="$url" \
  DBUS_SYSTEM_BUS_ADDRESS="$bus" VOLKEN_BLE_TIME_SCALE=0.1 VOLKEN_LOOP_TIME_SCALE=0.1 \
  "$bin" oauth >"$work/stdout" 2>"$work/stderr" &
pid=$!

# threads fds rss_kB of the daemon
look() {
  local t f best_t=999999 best_f=999999
  for _ in 1 2 3 4 5; do
    t=$(ls "/proc/$pid/task" | wc -l)
    f=$(ls "/proc/$pid/fd" | wc -l)
    ((t < best_t)) && best_t=$t
    ((f < best_f)) && best_f=$f
    sleep 0.1
  done
  echo "$best_t $best_f $(awk '/^VmRSS/{print $2}' "/proc/$pid/status")"
}

# The unit's misbehaviour, driven over the fake's control interface.
DBUS_SYSTEM_BUS_ADDRESS="$bus" /usr/bin/python3 - "$unit" "$seed" >"$work/chaos.log" 2>&1 <<'PY' &
import json, random, sys, time, dbus
unit, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
mock = dbus.Interface(dbus.SystemBus().get_object('org.bluez', '/'), 'org.bluez.Mock')
frozen = '{"batt":50,"usb":true,"chg":false,"ver":"1.4.2","up":777}'
counts = {'drop': 0, 'freeze': 0, 'stall': 0, 'refresh': 0}
while True:
    time.sleep(rng.uniform(1.0, 6.0))
    what = rng.choice(['drop', 'freeze', 'stall', 'refresh', 'refresh'])
    counts[what] += 1
    if what == 'drop':
        mock.DropLink(unit)
    elif what == 'refresh':
        mock.Notify(unit, '4', dbus.Array([dbus.Byte(49)], signature='y'))
    elif what == 'freeze':
        # The uptime stops moving long enough for six reads, then moves on.
        mock.SetUnit(unit, json.dumps({'telemetry': [frozen]}))
        time.sleep(rng.uniform(3.5, 6.0))
        mock.SetUnit(unit, '{"telemetry": []}')
    else:
        # Acknowledgements slower than the write time-out (500 ms here).
        mock.SetUnit(unit, '{"write_delay_ms": %d}' % rng.randint(600, 900))
        time.sleep(rng.uniform(1.0, 3.0))
        mock.SetUnit(unit, '{"write_delay_ms": 0}')
    print(' '.join('%s=%d' % kv for kv in sorted(counts.items())), flush=True)
PY

sleep "$settle"
read -r t0 f0 r0 < <(look)
echo "start (after ${settle} s): threads $t0, fds $f0, VmRSS $r0 kB"
sleep "$((secs - settle))"
read -r t1 f1 r1 < <(look)
echo "end (after ${secs} s): threads $t1, fds $f1, VmRSS $r1 kB"
echo "change: threads $((t1 - t0)), fds $((f1 - f0)), VmRSS $((r1 - r0)) kB"
kill -INT "$pid"; wait "$pid" || true

events=$(DBUS_SYSTEM_BUS_ADDRESS="$bus" /usr/bin/python3 -c '
import dbus
print("\n".join(dbus.Interface(dbus.SystemBus().get_object("org.bluez", "/"), "org.bluez.Mock").GetEvents()))')
echo "unit: $(tail -n1 "$work/chaos.log")"
echo "BlueZ: $(grep -c "^Connect $unit" <<<"$events") connects, $(grep -c "^Disconnect $unit" <<<"$events") disconnects," \
  "$(grep -c "^WriteValue $unit 0002" <<<"$events") payload writes, $(grep -c "^StartNotify $unit 0004" <<<"$events") refresh subscriptions"
echo "daemon: $(grep -c 'dropping stale connection' "$work/stderr") frozen-uptime drops," \
  "$(grep -c 'volken: BLE reconnected to unit' "$work/stderr") reconnect lines," \
  "$(grep -c 'volken: refresh requested by unit' "$work/stderr") refresh lines," \
  "$(grep -c '"/api/oauth/usage"' "$work/requests.log") Claude requests"
