#!/usr/bin/env bash
# Screenshots of the tray icon in a real panel (xfce4-panel's status tray,
# which hosts StatusNotifierItems) under a private Xvfb and session bus, in
# a dark and a light GTK theme, before and after a left click on the icon:
#   tests/bench/tray_screenshots.sh [output folder]   (default /tmp/volken-tray-shots)
# The app runs from the built bundle with a stand-in engine and a fixed
# status.json in a temporary home; nothing talks to the network.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-/tmp/volken-tray-shots}
mkdir -p "$out"
VOLKEN_EXTRA_DEPS=screenshots bash scripts/install-deps.sh >/dev/null
dir=$(bash scripts/build.sh --target volken_app_bundle | tail -n 1)
bundle_src="$PWD/$dir/VOLKEN.app"

shoot() {  # theme name, GTK_THEME value
  local name=$1 theme=$2 tmp
  tmp=$(mktemp -d /tmp/volken-tray-shot-XXXXXX)
  local home=$tmp/home support="$tmp/home/Library/Application Support/VOLKEN"
  mkdir -p "$support" "$home/.config/xfce4/xfconf/xfce-perchannel-xml" "$tmp/run"
  chmod 700 "$tmp/run"
  cp -a "$bundle_src" "$tmp/VOLKEN.app"
  printf '#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n' > "$tmp/VOLKEN.app/Contents/Helpers/zentrakeep"
  /usr/bin/python3 - "$support/status.json" <<'PY'
import json, sys, time
p = {"s": 42, "sr": 90, "w": 7, "wr": 2880, "st": "allowed", "ok": True, "op": 0, "opr": 0, "opok": False,
     "son": 0, "sonr": 0, "sonok": False, "cd": 0, "cdr": 0, "cdok": False, "x": 0, "xb": "", "xs": "",
     "xon": False, "cs": 12, "csr": 45, "cw": 30, "cwr": 1500, "cst": "allowed", "cok": True, "cx": 0,
     "cxb": "", "cxs": "", "cxon": False}
json.dump({"version": "0.4.3", "last_poll_unix": int(time.time()), "ble_connected": True,
           "anthropic_signed_in": True, "codex_signed_in": True, "anthropic_error": "", "codex_error": "",
           "ble_error": "", "mode": "bluetooth", "payload": p}, open(sys.argv[1], "w"))
PY
  cat > "$home/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
XML
  exec 3< <(exec Xvfb -displayfd 1 -screen 0 480x240x24 -nolisten tcp)
  local xvfb=$! display
  read -r -t 30 display <&3
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$tmp/run DISPLAY=:$display GTK_THEME=$theme \
  QT_QPA_PLATFORM=xcb VOLKEN_UPDATE_URL=http://127.0.0.1:9 NO_AT_BRIDGE=1 \
    dbus-run-session -- bash -c '
      xfce4-panel >/dev/null 2>&1 &
      sleep 3
      "$1/VOLKEN.app/Contents/MacOS/VOLKEN" >/dev/null 2>&1 &
      app=$!
      sleep 3
      import -window root -crop 480x30+0+0 "$2/$3-panel.png"
      # A left click on the icon, which the panel shows rightmost.
      xdotool mousemove 465 15 click 1
      sleep 1.5
      import -window root "$2/$3-left-click.png"
      kill $app; wait $app 2>/dev/null || true
      xfce4-panel --quit >/dev/null 2>&1 || true
    ' _ "$tmp" "$out" "$name"
  kill "$xvfb" 2>/dev/null || true
  /usr/bin/convert "$out/$name-panel.png" -crop 120x30+360+0 -filter point -resize 400% "$out/$name-icon-zoom.png"
  rm -rf "$tmp"
  echo "$out/$name-panel.png $out/$name-left-click.png $out/$name-icon-zoom.png"
}

shoot dark Adwaita:dark
shoot light Adwaita
