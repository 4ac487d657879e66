#!/usr/bin/env bash
# Installs what building, running and testing needs on a fresh Debian 12 machine.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libgtk-4-dev libwebkitgtk-6.0-dev libsoup-3.0-dev
  libbrotli-dev libsodium-dev nlohmann-json3-dev libcurl4-openssl-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 xdotool imagemagick
  fonts-noto-color-emoji
  minisign openssl iproute2 util-linux procps curl python3
  clang libclang-rt-14-dev
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's nodejs comes without npm; the one from other channels carries its own.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends npm
fi
