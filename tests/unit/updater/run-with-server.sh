#!/usr/bin/env bash
# run-with-server.sh <command...>: runs the command in its own network and
# mount namespace (loopback only) next to the loopback HTTPS update server.
# The test CA is added to the system trust bundle inside that namespace only.
# Exit 77 (skipped) where namespaces are not available.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "${CORLUNE_IN_TEST_NETNS:-}" != 1 ]; then
  unshare -mn true 2>/dev/null || { echo "no namespaces here: skipped" >&2; exit 77; }
  export CORLUNE_IN_TEST_NETNS=1
  exec unshare -mn -- "$0" "$@"
fi

work="$(mktemp -d /tmp/corlune-update-server-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mount --make-rprivate /
ip link set lo up
"$here/trust-test-ca.sh" "$work"
cd "$work"

mkdir server
python3 "$here/update_server.py" "$work/server" server.pem server.key &
server_pid=$!
for _ in $(seq 100); do [ -s server/port ] && break; sleep 0.05; done
[ -s server/port ] || { echo "update server did not start" >&2; exit 1; }

export CORLUNE_UPDATE_SERVER_DIR="$work/server"
export CORLUNE_UPDATE_SERVER_PORT="$(cat server/port)"
cd - >/dev/null
"$@"
