#!/usr/bin/env bash
# Acks per second of Native Messaging hosts, side by side in one run: the
# no-parse echo host, the C host doing the least a usage message asks for
# (least_host.c), and each zentrakeep binary given (`native-host`, no unit,
# transport.json present). Rounds alternate between the hosts so that a busy
# machine weighs on all of them alike; the median of the rounds is printed.
# Usage: native_host_rate.sh [COUNT] [ROUNDS] [ZENTRAKEEP ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
count=${1:-20000}
rounds=${2:-5}
shift $(( $# >= 2 ? 2 : $# ))
engines=("$@")
[ ${#engines[@]} -gt 0 ] || engines=("$here/../../build/engine/zentrakeep")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/rate" "$here/native_host_rate.c"
cc -O2 -o "$work/echo_host" "$here/echo_host.c"
cc -O2 -o "$work/least_host" "$here/least_host.c"
mkdir -p "$work/home/Library/Application Support/VOLKEN"
printf '{\n  "host": "volken.local",\n  "mode": "bluetooth"\n}' >"$work/home/Library/Application Support/VOLKEN/transport.json"

names=("echo host" "C least host")
cmds=("$work/echo_host" "$work/least_host")
for e in "${engines[@]}"; do
  names+=("$e native-host")
  cmds+=("$e native-host")
done

declare -A one stream cpu
for ((r = 0; r < rounds; r++)); do
  for i in "${!cmds[@]}"; do
    # Standard error of every host goes to /dev/null alike.
    out=$(HOME="$work/home" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
      "$work/rate" "$count" sh -c 'exec "$@" 2>/dev/null' sh ${cmds[$i]})
    one[$i]+="$(awk '/one at a time/ {print $5}' <<<"$out") "
    stream[$i]+="$(awk '/streamed/ {print $2}' <<<"$out") "
    cpu[$i]+="$(awk '/host cpu/ {print $3}' <<<"$out") "
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-50s %14s %14s %16s\n' "host ($count messages, median of $rounds rounds)" "one at a time" "streamed" \
  "host CPU"
for i in "${!cmds[@]}"; do
  printf '%-50s %7s acks/s %7s acks/s %8s us/msg\n' "${names[$i]}" "$(median <<<"${one[$i]}")" \
    "$(median <<<"${stream[$i]}")" "$(median <<<"${cpu[$i]}")"
done
