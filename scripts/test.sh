#!/usr/bin/env bash
# Installs what is needed, builds the program with a test signing key and runs
# every test through CTest. A test that fails is run once more, and every such
# test is named in the output with a "RETRIED: " line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORLUNE_TEST_BUILD_DIR:-$root/build-test}"
bash "$root/scripts/install-deps.sh"

# The update packages of the tests are signed with a key pair made here; the
# public half becomes the build's updater key. No secret key is committed.
keys="$build/test-keys"
mkdir -p "$keys"
if [ ! -s "$keys/updater.key" ] || [ ! -s "$keys/updater.pub" ]; then
  rm -f "$keys/updater.key" "$keys/updater.pub"
  minisign -G -W -p "$keys/updater.pub" -s "$keys/updater.key" >/dev/null
fi
pubkey="$(base64 -w0 "$keys/updater.pub")"

bash "$root/scripts/build.sh" "$build" -DBUILD_TESTING=ON \
  "-DCORLUNE_UPDATER_PUBKEY=$pubkey" "-DCORLUNE_TEST_KEY_DIR=$keys"
cd "$build"
jobs="${CORLUNE_TEST_JOBS:-4}"
# CTest writes this list only when tests fail; an older one must not be read
# as this run's.
failed_list="Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_list"
status=0
ctest --output-on-failure --timeout 900 -j "$jobs" || status=$?
# No second run after a clean run, a run stopped by a signal, or a failure
# that named no test.
if [ "$status" -eq 0 ] || [ "$status" -gt 128 ] || [ "${CORLUNE_TEST_RETRY:-1}" = 0 ] ||
   [ ! -s "$failed_list" ]; then
  exit "$status"
fi

# Safety net: the failed tests run once more. Each one is named here, so a
# test that fails now and then stays visible in the CI output even when its
# second run passes. CORLUNE_TEST_RETRY=0 turns the second run off.
mapfile -t retried < <(cut -d: -f2- "$failed_list")
echo
echo "Running the ${#retried[@]} failed test(s) once more."
status=0
ctest --output-on-failure --timeout 900 -j "$jobs" --rerun-failed || status=$?
still_failing=()
if [ "$status" -ne 0 ] && [ -s "$failed_list" ]; then
  mapfile -t still_failing < <(cut -d: -f2- "$failed_list")
fi
echo
for name in "${retried[@]}"; do
  verdict="passed on the retry"
  for f in "${still_failing[@]}"; do [ "$f" = "$name" ] && verdict="failed again"; done
  echo "RETRIED: $name ($verdict)"
done
# The retry's status: green only when every retried test passed.
exit "$status"
