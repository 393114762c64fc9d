#!/usr/bin/env bash
# Peak resident memory of the menu-bar app while its update server sends a
# 64 MB manifest and a 64 MB firmware image, beside its figure when idle.
#
#   tests/bench/app_update_peak.sh [VOLKEN ...]
#
# Each VOLKEN program given (default: build/VOLKEN.app/Contents/MacOS/VOLKEN)
# runs offscreen in a bundle of its own, with a stand-in engine that only
# waits, against http_fake on 127.0.0.1, in three runs:
#   idle      the manifest answer is small and offers nothing newer
#   manifest  the manifest answer is 64 MB of valid JSON (a long "notes")
#   image     a saved manifest names a newer gauge firmware than the unit's
#             (status.json), so 3 s after start the app fetches the 64 MB image
# For each run it prints VmHWM (the peak) and VmRSS after 15 s, the paths the
# server was asked for, and (image) whether a firmware file was kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -gt 0 ] || set -- "$root/build/VOLKEN.app/Contents/MacOS/VOLKEN"
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
small = {"app": {"version": "0.0.1", "url": "http://127.0.0.1:9/app.zip"},
         "firmware": {"version": "0.0.1", "url": "http://127.0.0.1:9/fw.bin", "md5": "0" * 32}}
open(f"{w}/small.json", "w").write(json.dumps(small))
big = dict(small, notes="n" * (64 * 1000 * 1000))
open(f"{w}/big.json", "w").write(json.dumps(big))
with open(f"{w}/fw.bin", "wb") as f:
    f.write(b"\xe9" * (64 * 1000 * 1000))
payload = {k: 0 for k in ["s", "sr", "w", "wr", "op", "opr", "son", "sonr", "cd", "cdr", "cs", "csr", "cw", "cwr"]}
payload.update({"st": "allowed", "ok": True, "opok": False, "sonok": False, "cdok": False, "cst": "allowed", "cok": True})
status = {"version": "0.4.3", "last_poll_unix": 0, "ble_connected": True, "anthropic_signed_in": True,
          "codex_signed_in": True, "anthropic_error": "", "codex_error": "", "ble_error": "", "mode": "bluetooth",
          "unit_battery": 80, "unit_on_power": True, "unit_firmware": "1.0", "payload": payload}
open(f"{w}/status.json", "w").write(json.dumps(status))
PY

run() {  # program scenario
  local program=$1 scenario=$2 dir="$work/run-$RANDOM"
  mkdir -p "$dir/home/Library/Application Support/VOLKEN" "$dir/app/VOLKEN.app/Contents/MacOS" \
    "$dir/app/VOLKEN.app/Contents/Helpers"
  cp "$program" "$dir/app/VOLKEN.app/Contents/MacOS/VOLKEN"
  printf '#!/bin/sh\nexec sleep 120\n' >"$dir/app/VOLKEN.app/Contents/Helpers/zentrakeep"
  chmod +x "$dir/app/VOLKEN.app/Contents/Helpers/zentrakeep"
  local manifest="$work/small.json"
  [ "$scenario" = manifest ] && manifest="$work/big.json"
  cat >"$dir/routes.json" <<JSON
{"routes": [{"path": "/updates/update.json", "body_file": "$manifest"},
            {"path": "/fw.bin", "body_file": "$work/fw.bin"}]}
JSON
  coproc SERVER { exec python3 "$root/tests/fakes/http_fake.py" --routes "$dir/routes.json" --log "$dir/requests.jsonl" 2>/dev/null; }
  local word port
  read -r word port <&"${SERVER[0]}"
  local support="$dir/home/Library/Application Support/VOLKEN"
  if [ "$scenario" = image ]; then
    cp "$work/status.json" "$support/status.json"
    printf '{"app":{"version":"0.0.1","url":"http://127.0.0.1:9/a.zip"},"firmware":{"version":"9.9","url":"http://127.0.0.1:%s/fw.bin","md5":"%s"}}' \
      "$port" "$(printf '0%.0s' $(seq 32))" >"$support/update-manifest.json"
  fi
  env -i HOME="$dir/home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/home/.config" \
    QT_QPA_PLATFORM=offscreen VOLKEN_UPDATE_URL="http://127.0.0.1:$port" \
    "$dir/app/VOLKEN.app/Contents/MacOS/VOLKEN" >"$dir/app.log" 2>&1 &
  local pid=$!
  sleep 15
  local hwm rss
  hwm=$(awk '/^VmHWM/{print $2}' "/proc/$pid/status")
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true
  local staged=""
  [ "$scenario" = image ] && staged=", firmware kept: $(ls "$support" | grep -c '^firmware-' || true)"
  local asked
  asked=$(python3 -c 'import json,sys; print(" ".join(json.loads(l)["path"] for l in open(sys.argv[1])))' "$dir/requests.jsonl")
  printf '%-9s VmHWM %7d kB  VmRSS %7d kB  asked: %s%s\n' "$scenario" "$hwm" "$rss" "$asked" "$staged"
}

for program in "$@"; do
  echo "== $program"
  for scenario in idle manifest image; do run "$program" "$scenario"; done
done
