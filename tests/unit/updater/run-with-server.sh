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
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=corlune test CA" -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext.cnf -out server.pem 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.crt
mount --bind bundle.crt /etc/ssl/certs/ca-certificates.crt

mkdir server
python3 "$here/update_server.py" "$work/server" server.pem server.key &
server_pid=$!
for _ in $(seq 100); do [ -s server/port ] && break; sleep 0.05; done
[ -s server/port ] || { echo "update server did not start" >&2; exit 1; }

export CORLUNE_UPDATE_SERVER_DIR="$work/server"
export CORLUNE_UPDATE_SERVER_PORT="$(cat server/port)"
cd - >/dev/null
"$@"
