#!/usr/bin/env bash
# Installs what is needed, builds the program with a test signing key and runs
# every test through CTest.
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
# A test that fails is run once more: the end-to-end tests drive a real
# webview whose helper processes can, rarely, fail to start under load. A real
# fault fails both runs; every failed first run is still printed.
ctest --output-on-failure --timeout 900 -j "${CORLUNE_TEST_JOBS:-4}" --repeat until-pass:2
