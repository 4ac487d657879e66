#!/usr/bin/env bash
# Peak memory and time of one update check against hostile answers (run
# inside the loopback update server's namespace:
# tests/unit/updater/run-with-server.sh run.sh <bench_updater_limits>).
# Each case runs in a fresh process; numbers only, never pass/fail.
set -euo pipefail
bench="$1"
work="$(mktemp -d /tmp/corlune-bench-limits-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/inst/Corlune"
cp /bin/true "$work/inst/Corlune/corlune"
: > "$work/inst/Corlune/.corlune-app"
base="https://127.0.0.1:${CORLUNE_UPDATE_SERVER_PORT}"

run_case() {
  local name="$1" route="$2"
  printf '{"/idle": {"status": 204}, "/hostile": %s}\n' "$route" > "$CORLUNE_UPDATE_SERVER_DIR/routes.json"
  printf '%-48s ' "$name:"
  "$bench" "$base" "$work/inst/Corlune/corlune" || true
}

nested="$(python3 -c 'import json; print(json.dumps({"status": 200, "body": "[" * 30000 + "]" * 30000}))')"
run_case "60 KB manifest nested 30,000 deep" "$nested"
run_case "endless body (blanks, no length)" '{"endless": " "}'
# The largest manifest read whole: as many platform entries as fit the cap,
# every one of them kept and checked.
wide="$(python3 - <<'PY'
import json
cap = 4 * 1024 * 1024
entries, size, i = [], 40, 0
while True:
    e = '"p%d":{"url":"https://h/p","signature":"s"}' % i
    if size + len(e) + 1 > cap:
        break
    entries.append(e); size += len(e) + 1; i += 1
body = '{"version":"0.5.0","platforms":{' + ",".join(entries) + '}}'
print(json.dumps({"status": 200, "body": body}))
PY
)"
run_case "4 MiB manifest of 90,000 platform entries" "$wide"
