#!/usr/bin/env bash
# Builds the Debian package of the SDK (cpack -G DEB), unpacks it into a temporary folder and
# checks it as a game team would use it: the files it must carry, find_package with components
# and without side effects, pkg-config, Samples/OutOfTree built against that folder only (its
# module loads and its entry point runs), and the whole boot road with the packaged tools: the
# module packed as an app and as newer content, served on loopback, downloaded, verified and
# entered by the packaged host.
#   scripts/check-sdk.sh [build-dir]     (default build/, configured and built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/sample-road.sh

build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)"

hs_start_work hotshell-sdk
fail() { echo "check-sdk: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/hotshell_*.deb)
dpkg-deb -x "$deb" "$work/root"
prefix=$work/root/usr
echo "check-sdk: $(basename "$deb") unpacked into $work/root"
for f in lib/libhotshell.so lib/libhotshell.so.0 lib/libhotshell_engine.so.0 \
         lib/cmake/hotshell/hotshellConfig.cmake lib/pkgconfig/hotshell.pc lib/pkgconfig/hotshell-engine.pc \
         include/hotshell/Engine/Core/Log.h include/hotshell/Engine/Code/Export.h include/hotshell/Version.h \
         share/doc/hotshell/LICENSE share/hotshell/serve-nginx.sh share/hotshell/sample/Pictures/agetip.12.png \
         share/hotshell/sample/config.json.in bin/hotshell bin/hotshell-pack; do
  [ -e "$prefix/$f" ] || fail "$f missing from the package"
done
dpkg-deb -f "$deb" Depends | grep -q libsodium || fail "the package does not depend on libsodium"

# find_package: components, and nothing added to the build by finding the package.
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'PROBE'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(hotshell 0.1 REQUIRED COMPONENTS engine shell)
get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
if(targets)
  message(FATAL_ERROR "finding hotshell added targets: ${targets}")
endif()
if(NOT TARGET hotshell::engine OR NOT TARGET hotshell::hotshell)
  message(FATAL_ERROR "the imported targets are missing")
endif()
PROBE
cmake -S "$work/probe" -B "$work/probe/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; fail "find_package failed"; }
sed -i 's/COMPONENTS engine shell/COMPONENTS sound/' "$work/probe/CMakeLists.txt"
if cmake -S "$work/probe" -B "$work/probe/build2" -DCMAKE_PREFIX_PATH="$prefix" >"$work/probe2.log" 2>&1; then
  fail "find_package accepted an unknown component"
fi
grep -q "hotshell has no component 'sound'" "$work/probe2.log" || { cat "$work/probe2.log" >&2; fail "find_package did not name the unknown component"; }
# The engine layer alone: its target, not the shell's.
cat >"$work/probe/CMakeLists.txt" <<'PROBE'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(hotshell 0.1 REQUIRED COMPONENTS engine)
if(NOT TARGET hotshell::engine OR TARGET hotshell::hotshell)
  message(FATAL_ERROR "COMPONENTS engine should define hotshell::engine only")
endif()
PROBE
cmake -S "$work/probe" -B "$work/probe/build3" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/probe3.log" 2>&1 || { cat "$work/probe3.log" >&2; fail "find_package COMPONENTS engine"; }

# pkg-config: a program that includes a header and links the shell.
cat >"$work/probe/version.cpp" <<'PROBE'
#include <cstdio>
#include "Engine/Core/Log.h"
#include "hotshell/Version.h"
int main() {
    engine::Log::Info("sdk");
    std::printf("%s %d\n", HOTSHELL_VERSION_STRING, HOTSHELL_VERSION);
}
PROBE
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs hotshell)"
g++ -std=c++20 "$work/probe/version.cpp" -o "$work/probe/version" "${pc_flags[@]}" -Wl,-rpath,"$prefix/lib"
[ "$("$work/probe/version" 2>/dev/null)" = "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion hotshell) $(( $(sed -n 's/^#define HOTSHELL_VERSION_MAJOR //p' "$prefix/include/hotshell/Version.h") * 10000 + $(sed -n 's/^#define HOTSHELL_VERSION_MINOR //p' "$prefix/include/hotshell/Version.h") * 100 + $(sed -n 's/^#define HOTSHELL_VERSION_PATCH //p' "$prefix/include/hotshell/Version.h") ))" ] ||
  fail "a program built with pkg-config does not report the package's version"
echo "check-sdk: find_package components and pkg-config work"

# The installed headers are what game code sees: each compiles on its own against the package,
# and none holds a test hook (the shell's own ways in stay in headers that are not installed).
hooks=$(grep -rlE "FuzzAccess|ResetForTests|ForTests" "$prefix/include/hotshell" || true)
[ -z "$hooks" ] || fail "installed headers with test hooks: $hooks"
export HS_PC_FLAGS="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags hotshell)"
# shellcheck disable=SC2016
(cd "$prefix/include/hotshell" && find Engine MainScripts -name '*.h' -print0 |
  xargs -0 -n 1 -P 4 sh -c 'echo "#include \"$1\"" | g++ -std=c++20 -fsyntax-only -x c++ $HS_PC_FLAGS - ||
    { echo "check-sdk: $1 does not compile on its own" >&2; exit 255; }' header) ||
  fail "an installed header needs something the package does not carry"
echo "check-sdk: $(cd "$prefix/include/hotshell" && find Engine MainScripts -name '*.h' | wc -l) installed headers compile on their own"

# Only the package: nothing of the source or build tree is on the search paths.
cmake -S "$prefix/share/hotshell/sample/OutOfTree" -B "$work/game" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/game" -j "$(nproc)"

# The program must have found the packaged libraries, not those of the build tree.
if ldd "$work/game/load_module" "$prefix/bin/hotshell" | grep -q "$(cd "$build" && pwd)"; then
  fail "load_module or the packaged host resolves libraries from the build tree"
fi
"$work/game/load_module"
echo "check-sdk: out-of-tree game module built against the package and entered"

# The whole boot road with the packaged programs only.
pack=$prefix/bin/hotshell-pack
module=$work/game/modules/libvantrel.so
hs_serve_content "$pack"
# No --aot: the packaged packer packs the shell's libraries it runs with.
hs_pack_road "$pack" "$module" "$module" --pictures "$prefix/share/hotshell/sample/Pictures"
hs_verify_road "$pack" || fail "hotshell-pack verify refused the packed content"

status=0
"$prefix/bin/hotshell" --app "$work/app" --data "$work/data" --retry never --frames 300 \
  >"$work/boot.log" 2>&1 </dev/null || status=$?
if [ "$status" -ne 0 ] || ! grep -qx "INFO out-of-tree module: OpenNewChapter" "$work/boot.log" ||
   ! grep -q "GET /table/vantrel.1.0.1.bytes 200" "$work/serve.log"; then
  cat "$work/boot.log" >&2
  fail "the packaged host did not boot the packed module (exit status $status)"
fi
echo "check-sdk: packed with $pack, downloaded and entered by $prefix/bin/hotshell"

# The packaged host draws with its packaged renderer module, found beside its libraries.
"$prefix/bin/hotshell" --app "$work/app" --data "$work/data" --retry never --frames 30 --screen 480x270 \
  --screenshot "$work/shot.png" >"$work/shot.log" 2>&1 </dev/null || true
if [ "$(head -c 8 "$work/shot.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
  cat "$work/shot.log" >&2
  fail "the packaged host wrote no screenshot"
fi
echo "check-sdk: the packaged host wrote a screenshot"
