#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
# Non-interactive and idempotent: packages already installed are skipped,
# and a held apt lock is waited for (DPkg::Lock::Timeout) and retried.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev googletest
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libsdbus-c++-dev libsystemd-dev libserialport-dev libsecret-1-dev libglib2.0-dev
  libarchive-dev libsodium-dev libplist-dev
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev qt6-webengine-dev-tools
  libqt6svg6 libgl-dev libxkbcommon-dev qt6-qpa-plugins
  python3 python3-dbusmock python3-gi dbus dbus-x11
  xvfb xauth x11-utils xdotool imagemagick
  gnome-keyring libsecret-tools procps socat desktop-file-utils libglib2.0-bin
)

# VOLKEN_EXTRA_DEPS=screenshots: the real panel of tests/bench/tray_screenshots.sh.
if [ "${VOLKEN_EXTRA_DEPS:-}" = screenshots ]; then
  packages+=(xfce4-panel)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_opts=(-y -q -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold --no-install-recommends)
for attempt in 1 2 3 4 5; do
  if "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q &&
     "${sudo_cmd[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}"; then
    exit 0
  fi
  echo "install-deps: attempt $attempt failed, retrying" >&2
  sleep $((attempt * 5))
done
echo "install-deps: could not install packages" >&2
exit 1
