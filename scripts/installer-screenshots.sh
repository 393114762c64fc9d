#!/usr/bin/env bash
# Takes a screenshot of every step of the installer page under a private
# Xvfb: scripts/installer-screenshots.sh [output folder]
# (default /tmp/volken-installer-shots). Builds first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-/tmp/volken-installer-shots}
dir=$(bash scripts/build.sh --target installer_screenshots | tail -n 1)
tool="$PWD/$dir/installer/installer_screenshots"
mkdir -p "$out"
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp)
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
read -r -t 30 display <&3
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/volken-screenshots-bus
"$tool" "$out"
