#!/usr/bin/env bash
# run-fuzzer.sh <fuzzer> <manifest|minisign>: a short, bounded libFuzzer run
# that starts from seeds as large as what a hostile server sends (a 60 KB
# manifest nested 30,000 deep, a 200 KB unterminated string, ...) and lets
# inputs grow to 256 KB. Seeds are made here, in a folder removed afterwards;
# a crashing input is kept in the working folder.
set -euo pipefail
fuzzer="$1"
kind="$2"
corpus="$(mktemp -d /tmp/corlune-fuzz-XXXXXX)"
trap 'rm -rf "$corpus"' EXIT
python3 - "$corpus" "$kind" <<'PY'
import base64, os, sys
out, kind = sys.argv[1], sys.argv[2]
def put(name, text):
    with open(os.path.join(out, name), "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
if kind == "manifest":
    put("nested-arrays", "[" * 30000 + "]" * 30000)
    put("nested-objects", '{"a":' * 10000 + "1" + "}" * 10000)
    put("unterminated-string", '"' + "a" * 200000)
    put("long-number", "9" * 100000 + "e99999")
    put("wrong-type", '{"version":"0.5.0","platforms":"' + "x" * 100000 + '"}')
    put("many-entries", '{"version":"0.5.0","platforms":{' + ",".join(
        '"p%d":{"url":"https://h/%d","signature":"s"}' % (i, i) for i in range(3000)) + "}}")
else:
    put("not-utf8", base64.b64encode(b"\xff" * 100000))
    put("long-lines", base64.b64encode(b"untrusted comment: x\n" + b"A" * 100000 + b"\n"))
PY
"$fuzzer" -max_len=262144 -max_total_time=20 -timeout=10 -rss_limit_mb=1024 -error_exitcode=1 \
  -print_final_stats=0 "$corpus"
