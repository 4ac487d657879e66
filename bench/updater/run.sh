#!/usr/bin/env bash
# run.sh <bench_updater_verify> <bench_updater_install>
# The self-updater against the command-line tools on one 100 MB package,
# each side a whole process (or a row of them) timed from the outside by
# compare.py, in alternating order:
#  1. signature test:            bench_updater_verify  vs  minisign -V
#  2. download + verify + unpack: bench_updater_install (check request,
#     download, signature test, unpack, swap, flush)  vs  curl (manifest and
#     package in one run) + minisign -V + tar -xzf + sync -f
# Both sides make their files durable the same way (syncfs at the end), and
# every round starts after a full sync, so no side flushes the other's data.
# Runs in a network and mount namespace of its own: loopback only, the
# package served over HTTPS by `openssl s_server` (the tests' Python server
# is too slow: its throughput would dominate both sides) with a test CA
# that only this namespace trusts.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "${CORLUNE_IN_BENCH_NETNS:-}" != 1 ]; then
  export CORLUNE_IN_BENCH_NETNS=1
  exec unshare -mn -- "$0" "$@"
fi
verify_bin="$1"
install_bin="$2"
runs=11
port=8443

work="$(mktemp -d /tmp/corlune-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mount --make-rprivate /
ip link set lo up
"$here/../../tests/unit/updater/trust-test-ca.sh" "$work"
cd "$work"

# The package: an application folder with 100 MB of incompressible data.
mkdir -p stage/Corlune
cp /bin/true stage/Corlune/corlune
: > stage/Corlune/.corlune-app
head -c $((100 * 1024 * 1024 - 100000)) /dev/urandom > stage/Corlune/payload.bin
tar -C stage -czf pkg.tar.gz Corlune
rm -rf stage
minisign -G -W -f -p key.pub -s key.sec >/dev/null
minisign -S -s key.sec -m pkg.tar.gz -x pkg.minisig -t "timestamp:0	version:0.5.0" >/dev/null
base64 -w0 pkg.minisig > sig.b64
pubkey="$(base64 -w0 key.pub)"
base="https://127.0.0.1:$port"

# Whole HTTP answers, served as they are (s_server -HTTP), with a length.
check_path="api/desktop/update/linux/x86_64/0.4.28"
mkdir -p "www/$(dirname "$check_path")"
answer() {  # answer <type> <body-file> > out
  printf 'HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %s\r\nConnection: close\r\n\r\n' \
    "$1" "$(stat -c %s "$2")"
  cat "$2"
}
printf '{"version":"0.5.0","url":"%s/pkg.tar.gz","signature":"%s"}' "$base" "$(cat sig.b64)" > manifest.json
answer application/json manifest.json > "www/$check_path"
answer application/octet-stream pkg.tar.gz > www/pkg.tar.gz
(cd www && exec openssl s_server -quiet -HTTP -accept "127.0.0.1:$port" \
  -cert ../server.pem -key ../server.key >/dev/null 2>&1) &
server_pid=$!
up=""
for _ in $(seq 100); do
  curl -sf -o /dev/null "$base/$check_path" && { up=1; break; }
  sleep 0.05
done
[ -n "$up" ] || { echo "the package server did not start" >&2; exit 1; }

side() {  # side <name> <prepare> <argv-json...> > side.json
  local name="$1" prepare="$2"
  shift 2
  python3 -c 'import json, sys; print(json.dumps({"name": sys.argv[1], "prepare": sys.argv[2],
    "steps": [json.loads(a) for a in sys.argv[3:]]}))' "$name" "$prepare" "$@"
}
j() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }

printf 'package: %s bytes; CPU: %s; load: %s\n' "$(stat -c %s pkg.tar.gz)" \
  "$(nproc) cores" "$(cut -d' ' -f1-3 /proc/loadavg)"

side "self-updater" "" "$(j "$verify_bin" "$work/pkg.tar.gz" "$work/sig.b64" "$pubkey" 0.5.0)" > own-verify.json
side "minisign -V" "" "$(j minisign -Vq -p "$work/key.pub" -m "$work/pkg.tar.gz" -x "$work/pkg.minisig")" \
  > ref-verify.json
python3 "$here/compare.py" "verify the package" "$runs" own-verify.json ref-verify.json

side "self-updater" \
  "rm -rf '$work/inst' && mkdir -p '$work/inst/Corlune' && cp /bin/true '$work/inst/Corlune/corlune' && : > '$work/inst/Corlune/.corlune-app' && sync" \
  "$(j "$install_bin" "$base/api/desktop/update/{{target}}/{{arch}}/{{current_version}}" "$pubkey" "$work/inst/Corlune/corlune")" \
  > own-install.json
side "curl+minisign+tar+sync" "rm -rf '$work/ref' && mkdir '$work/ref' && sync" \
  "$(j curl -sSf -o "$work/ref/manifest.json" "$base/$check_path" -o "$work/ref/pkg.tar.gz" "$base/pkg.tar.gz")" \
  "$(j minisign -Vq -p "$work/key.pub" -m "$work/ref/pkg.tar.gz" -x "$work/pkg.minisig")" \
  "$(j tar -C "$work/ref" -xzf "$work/ref/pkg.tar.gz")" \
  "$(j sync -f "$work/ref")" > ref-install.json
python3 "$here/compare.py" "download + verify + unpack" "$runs" own-install.json ref-install.json
