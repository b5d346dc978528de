#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the services they use need.
# Idempotent and non-interactive; run as root or with sudo available.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-14 clang-format-14 lld-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev nlohmann-json3-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-xtest0-dev
  libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev libx11-dev
  libswscale-dev libavcodec-dev libavformat-dev libavutil-dev libx265-dev libopus-dev
  libpulse-dev libavahi-client-dev libdbus-1-dev libcurl4-openssl-dev libpng-dev zlib1g-dev
  qt6-base-dev xkb-data x11-xkb-utils xterm
  xvfb x11-utils x11-xserver-utils xdotool dbus dbus-x11 avahi-daemon avahi-utils pulseaudio pulseaudio-utils
  iproute2 nftables python3 python3-cryptography
  libminiupnpc-dev miniupnpd-nftables coturn
  openssl fonts-dejavu-core desktop-file-utils xserver-xorg-core xserver-xorg-video-dummy trayer
  openbox libxcb-screensaver0-dev x11-xserver-utils
  ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
