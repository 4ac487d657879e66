#!/usr/bin/env bash
# Installs what is needed, builds the program as it ships and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DBUILD_TESTING=OFF
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$root/build/bin/corlune"
else
  # No desktop session: show the window on a virtual display.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$root/build/bin/corlune"
fi
