#!/usr/bin/env bash
# Self-updater benchmark on one 100 MB package (run inside the loopback
# update server's namespace: tests/unit/updater/run-with-server.sh run.sh <bench_updater>).
#  1. verification: bench_updater verify  vs  minisign -V
#  2. download + verify + unpack: bench_updater install  vs  curl + minisign -V + tar -xzf
# Each is run 3 times; the median is reported with the ratio (goal: <= 1.1).
set -euo pipefail
bench="$1"
runs=3
work="$(mktemp -d /tmp/corlune-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p stage/Corlune
cp /bin/true stage/Corlune/corlune
: > stage/Corlune/.corlune-app
head -c $((100 * 1024 * 1024 - 100000)) /dev/urandom > stage/Corlune/payload.bin
tar -C stage -czf pkg.tar.gz Corlune
minisign -G -W -f -p key.pub -s key.sec >/dev/null
minisign -S -s key.sec -m pkg.tar.gz -x pkg.minisig -t "timestamp:0	version:0.5.0" >/dev/null
base64 -w0 pkg.minisig > sig.b64
pubkey="$(base64 -w0 key.pub)"
size="$(stat -c %s pkg.tar.gz)"

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

base="https://127.0.0.1:${CORLUNE_UPDATE_SERVER_PORT}"
cat > "$CORLUNE_UPDATE_SERVER_DIR/routes.json" <<JSON
{"/api/desktop/update/linux/x86_64/0.4.28": {"status": 200, "body": "{\"version\":\"0.5.0\",\"url\":\"$base/pkg\",\"signature\":\"$(cat sig.b64)\"}"},
 "/pkg": {"file": "$work/pkg.tar.gz"}}
JSON
# Warm the page cache for both sides alike.
cat pkg.tar.gz > /dev/null

own_verify=$(for _ in $(seq $runs); do "$bench" verify pkg.tar.gz sig.b64 "$pubkey" 0.5.0; done | median)
ref_verify=$(for _ in $(seq $runs); do seconds minisign -V -q -p key.pub -m pkg.tar.gz -x pkg.minisig; done | median)

own_install=$(for i in $(seq $runs); do
  rm -rf inst; mkdir -p inst/Corlune; cp /bin/true inst/Corlune/corlune; : > inst/Corlune/.corlune-app
  "$bench" install "$base/api/desktop/update/{{target}}/{{arch}}/{{current_version}}" "$pubkey" "$work/inst/Corlune/corlune"
done | median)
ref_install=$(for i in $(seq $runs); do
  rm -rf ref; mkdir -p ref
  seconds sh -c "curl -sf -o ref/pkg.tar.gz '$base/pkg' && minisign -V -q -p key.pub -m ref/pkg.tar.gz -x pkg.minisig && tar -C ref -xzf ref/pkg.tar.gz"
done | median)

printf 'package: %s bytes\n' "$size"
printf 'verify:                   self-updater %6.3f s   minisign -V %6.3f s   ratio %.2f\n' \
  "$own_verify" "$ref_verify" "$(ratio "$own_verify" "$ref_verify")"
printf 'download+verify+unpack:   self-updater %6.3f s   curl+minisign+tar %6.3f s   ratio %.2f\n' \
  "$own_install" "$ref_install" "$(ratio "$own_install" "$ref_install")"
