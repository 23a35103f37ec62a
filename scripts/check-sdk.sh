#!/usr/bin/env bash
# Installs the shell into a temporary prefix, builds Samples/OutOfTree against that prefix only,
# and checks that the built game module loads and its entry point runs; then packs that module
# with the installed hotshell-pack as an app and as newer content, serves the content on
# loopback and boots it through the installed host, which must download, verify and enter it.
#   scripts/check-sdk.sh [build-dir]     (default build/, configured and built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-sdk-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libhotshell.so lib/libhotshell_engine.so lib/cmake/hotshell/hotshellConfig.cmake \
         include/hotshell/Engine/Core/Log.h include/hotshell/Engine/Code/Export.h \
         bin/hotshell bin/hotshell-pack; do
  [ -e "$prefix/$f" ] || { echo "check-sdk: $f missing from the installed package" >&2; exit 1; }
done

# Only the prefix: nothing of the source or build tree is on the search paths.
cmake -S Samples/OutOfTree -B "$work/game" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/game" -j "$(nproc)"

# The program must have found the installed libraries, not those of the build tree.
if ldd "$work/game/load_module" "$prefix/bin/hotshell" | grep -q "$(cd "$build" && pwd)"; then
  echo "check-sdk: load_module or the installed host resolves libraries from the build tree" >&2
  exit 1
fi
"$work/game/load_module"
echo "check-sdk: out-of-tree game module built against $prefix and entered"

# The whole boot road with the installed programs only. The app ships the module as code 1.0.0;
# the content offers it as 1.0.1, so the host downloads and verifies it before entering.
pack=$prefix/bin/hotshell-pack
module=$work/game/modules/libvantrel.so
"$pack" keygen --out "$work/keys" >/dev/null
mkdir -p "$work/content"
"$pack" serve --dir "$work/content" --port 0 --port-file "$work/port" >/dev/null 2>"$work/serve.log" &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "check-sdk: the content server did not start" >&2; cat "$work/serve.log" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")"

"$pack" content --out "$work/content" --version 1.0.1 --key "$work/keys/codekey.secret" --module "$module" >/dev/null
sed -e "s|@SAMPLE_SERVER_CODE_VERSION@|1.0.1|" -e "s|@SAMPLE_CONTENT_URL@|$url|" \
  Samples/config.json.in >"$work/config.json"
"$pack" config --in "$work/config.json" --out "$work/content/config.txt" --key "$work/keys/codekey.secret" >/dev/null
"$pack" app --out "$work/app" --app-version 1.0.0 --config-url "$url/config.txt" \
  --key "$work/keys/codekey.public" --module "$module" --aot "$work/game/aot" >/dev/null

status=0
"$prefix/bin/hotshell" --app "$work/app" --data "$work/data" --retry never --frames 300 \
  >"$work/boot.log" 2>&1 </dev/null || status=$?
if [ "$status" -ne 0 ] || ! grep -qx "INFO out-of-tree module: OpenNewChapter" "$work/boot.log" ||
   ! grep -q "GET /table/vantrel.1.0.1.bytes 200" "$work/serve.log"; then
  echo "check-sdk: the installed host did not boot the packed module (exit status $status)" >&2
  cat "$work/boot.log" >&2
  exit 1
fi
echo "check-sdk: packed with $pack, downloaded and entered by $prefix/bin/hotshell"
