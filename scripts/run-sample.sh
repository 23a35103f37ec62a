#!/usr/bin/env bash
# The main job, on a fresh machine: install, build, pack the sample app and its content into a
# fresh temporary folder, serve the content on loopback and boot hotshell against it with a fresh
# data folder. The content names a newer code version than the app ships, so the boot downloads,
# verifies and loads it before the game starts.
#   scripts/run-sample.sh [extra hotshell flags, e.g. --retry auto]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target hotshell-host hotshell-pack sample_modules hotshell_aot_files

bin=$root/build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-sample.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== packing the sample into $work"
"$bin/hotshell-pack" keygen --out "$work/keys" >/dev/null
mkdir -p "$work/content"
"$bin/hotshell-pack" serve --dir "$work/content" --port 0 --port-file "$work/port" 2>"$work/serve.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port"

"$bin/hotshell-pack" content --out "$work/content" --version 1.0.1 --key "$work/keys/codekey.secret" \
  --module "$root/build/modules/libsample_vantrel_v2.so" >/dev/null
sed -e "s|@SAMPLE_SERVER_CODE_VERSION@|1.0.1|" -e "s|@SAMPLE_CONTENT_URL@|$url|" \
  Samples/config.json.in >"$work/config.json"
"$bin/hotshell-pack" config --in "$work/config.json" --out "$work/content/config.txt" >/dev/null
"$bin/hotshell-pack" app --out "$work/app" --app-version 1.0.0 --config-url "$url/config.txt" \
  --key "$work/keys/codekey.public" --module "$root/build/modules/libsample_vantrel_v1.so" \
  --pictures "$root/Samples/Pictures" >/dev/null

echo "== serving $work/content on $url; booting"
status=0
"$bin/hotshell" --app "$work/app" --data "$work/data" --assets "$root/Samples/Audio" "$@" || status=$?
echo "== hotshell exited with $status"
exit $status
