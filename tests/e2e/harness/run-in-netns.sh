#!/usr/bin/env bash
# run-in-netns.sh <command> [args...]
#
# Runs <command> inside a simulated network: a private network, mount and PID
# namespace whose only interface is loopback, an /etc/hosts that maps the
# remote app's hosts (and a few test hosts) to 127.0.0.1, and a system CA
# bundle with a test CA appended. The CA and the server certificate are made
# here, in a temporary folder, for this run only. The command also gets its
# own Xvfb display and D-Bus session bus.
#
# Exports to the command:
#   DISPLAY                    the private Xvfb display
#   CORLUNE_E2E_DIR            temporary folder of this run (removed afterwards)
#   CORLUNE_E2E_TLS_KEY/_CERT  server key and certificate (all hosts below)
#   CORLUNE_E2E_CA             the test CA certificate
#   CORLUNE_E2E_HOSTS          the hosts mapped to 127.0.0.1, space separated
#   NODE_EXTRA_CA_CERTS        the test CA, so Node clients trust the servers
#
# Needs root (test machines run tests as root). Without it, exits 77 so CTest
# can report the test as skipped (SKIP_RETURN_CODE 77).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "$#" -eq 0 ]; then
  echo "usage: run-in-netns.sh <command> [args...]" >&2
  exit 2
fi

if [ "${CORLUNE_E2E_IN_NETNS:-}" != "1" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-in-netns: needs root for the network and mount namespace; skipping" >&2
    exit 77
  fi
  export CORLUNE_E2E_IN_NETNS=1
  # A PID namespace too: when the runner ends (even by SIGKILL from a test
  # timeout), every process started inside goes with it.
  exec unshare -n -m -p --fork --kill-child --mount-proc --propagation private -- \
    "$BASH" "$here/run-in-netns.sh" "$@"
fi

# --- inside the namespaces -------------------------------------------------

ip link set lo up
# A second loopback address: getaddrinfo's AI_ADDRCONFIG ignores 127.0.0.1
# alone and would then return no IPv4 answers.
ip addr add 127.0.0.2/8 dev lo

work="$(mktemp -d "${TMPDIR:-/tmp}/corlune-e2e.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Hosts: the remote app's (from the build settings), the providers' hosts, and
# test hosts that the navigation policy must refuse.
settings="${CORLUNE_BUILD_SETTINGS:-}"
hosts=()
if [ -n "$settings" ] && [ -r "$settings" ]; then
  mapfile -t hosts < <(node -e '
    const s = require(process.argv[1]);
    const out = [s.prod_host, s.legacy_host, s.font_css_host, s.font_file_host,
      s.auth_provider_domain, "login." + s.auth_provider_domain, "api." + s.auth_provider_domain,
      s.payment_provider_domain, "checkout." + s.payment_provider_domain,
      "x" + s.auth_provider_domain, s.prod_host + ".evil.example"];
    console.log(out.join("\n"));' "$settings")
else
  echo "run-in-netns: CORLUNE_BUILD_SETTINGS not set; only the test hosts are mapped" >&2
fi
hosts+=(blocked.example other.blocked.example)
# Extra hosts a test may ask for.
for h in ${CORLUNE_E2E_EXTRA_HOSTS:-}; do hosts+=("$h"); done

{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  for h in "${hosts[@]}"; do echo "127.0.0.1 $h"; done
} > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# Test CA and one server certificate for every host above.
mkdir -p "$work/tls"
(
  cd "$work/tls"
  openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
  openssl req -x509 -new -key ca.key -sha256 -days 2 -subj "/CN=Corlune e2e test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out ca.crt 2>/dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out server.key 2>/dev/null
  san="DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"
  for h in "${hosts[@]}"; do san="$san,DNS:$h"; done
  openssl req -new -key server.key -subj "/CN=corlune-e2e-server" -out server.csr 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$san" > ext.cnf
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -sha256 \
    -extfile ext.cnf -out server.crt 2>/dev/null
  rm -f server.csr ca.srl
)
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$work/tls/ca.crt" > "$work/ca-certificates.crt"
mount --bind "$work/ca-certificates.crt" "$bundle"

export CORLUNE_E2E_DIR="$work"
export CORLUNE_E2E_TLS_KEY="$work/tls/server.key"
export CORLUNE_E2E_TLS_CERT="$work/tls/server.crt"
export CORLUNE_E2E_CA="$work/tls/ca.crt"
export CORLUNE_E2E_HOSTS="${hosts[*]}"
export NODE_EXTRA_CA_CERTS="$work/tls/ca.crt"

# A private display. The X socket folder is private to this namespace: Xvfb
# instances in other PID namespaces cannot tell our lock file from a stale one
# and may take the same number, and sandboxed web processes reach the display
# through the socket file, not the (per network namespace) abstract socket.
[ -d /tmp/.X11-unix ] || { mkdir -p /tmp/.X11-unix; chmod 1777 /tmp/.X11-unix; }
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
# Per-run runtime folder: the accessibility bus and other per-session sockets
# live here instead of in the shared home of the user running the tests.
mkdir -p -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
unset WAYLAND_DISPLAY
Xvfb -displayfd 3 -screen 0 "${CORLUNE_E2E_SCREEN:-1600x1000x24}" -nolisten tcp -noreset \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$work/xvfb.log" >&2; echo "run-in-netns: Xvfb failed" >&2; exit 1; fi
  sleep 0.05
done
[ -s "$work/display" ] || { echo "run-in-netns: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1

set +e
dbus-run-session -- "$@"
rc=$?
set -e
exit "$rc"
