#!/usr/bin/env bash
# Installs the shell into a temporary prefix, builds Samples/OutOfTree against that prefix only,
# and checks that the built game module loads and its entry point runs.
#   scripts/check-sdk.sh [build-dir]     (default build/, configured and built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-sdk-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libhotshell.so lib/libhotshell_engine.so lib/cmake/hotshell/hotshellConfig.cmake \
         include/hotshell/Engine/Core/Log.h include/hotshell/Engine/Code/Export.h; do
  [ -e "$prefix/$f" ] || { echo "check-sdk: $f missing from the installed package" >&2; exit 1; }
done

# Only the prefix: nothing of the source or build tree is on the search paths.
cmake -S Samples/OutOfTree -B "$work/game" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/game" -j "$(nproc)"

# The program must have found the installed libraries, not those of the build tree.
if ldd "$work/game/load_module" | grep -q "$(cd "$build" && pwd)"; then
  echo "check-sdk: load_module resolves libraries from the build tree" >&2
  exit 1
fi
"$work/game/load_module"
echo "check-sdk: out-of-tree game module built against $prefix and entered"
