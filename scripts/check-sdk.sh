#!/usr/bin/env bash
# Builds the Debian packages of the SDK (cpack -G DEB: libhotshell0, libhotshell-dev,
# hotshell-tools and their debug symbols), runs lintian on them (no errors), installs them with
# dpkg into a scratch root and checks them as a game team would use them: the files they must
# carry, find_package with components and without side effects, pkg-config, Samples/OutOfTree built against that folder only (its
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

# The packages: the runtime, the -dev package, the tools, and the debug symbols of the first and
# the last split out (.ddeb).
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=()
for p in libhotshell0 libhotshell-dev hotshell-tools; do
  deb=$(ls "$work"/deb/"${p}"_*.deb 2>/dev/null) || fail "cpack wrote no package $p"
  debs+=("$deb")
done
ddebs=()
for p in libhotshell0-dbgsym hotshell-tools-dbgsym; do
  ddeb=$(ls "$work"/deb/"${p}"_*.ddeb 2>/dev/null) || fail "cpack wrote no debug symbols package $p"
  ddebs+=("$ddeb")
done
runtime_deb=${debs[0]} dev_deb=${debs[1]} tools_deb=${debs[2]}

# Debian's own check: no error; the warnings are shown (each is explained in the package notes).
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" "${ddebs[@]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian found errors"; }
grep -E '^[WE]: ' "$work/lintian.log" | sed 's/^/check-sdk: lintian: /' || true
echo "check-sdk: lintian: no errors on $(basename -a "${debs[@]}" "${ddebs[@]}" | tr '\n' ' ')"

# What each package declares.
dpkg-deb -f "$runtime_deb" Depends | grep -q libsodium || fail "libhotshell0 does not depend on libsodium"
dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -xO ./shlibs | grep -qx "libhotshell 0 libhotshell0 (= $(dpkg-deb -f "$runtime_deb" Version))" ||
  fail "libhotshell0 has no shlibs naming its own version"
dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -xO ./triggers | grep -qx "activate-noawait ldconfig" ||
  fail "libhotshell0 has no ldconfig trigger"
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
case "$dev_depends" in
  *"libhotshell0 (= $(dpkg-deb -f "$runtime_deb" Version))"*nlohmann-json3-dev*) ;;
  *) fail "libhotshell-dev depends on '$dev_depends', not on its runtime and the headers' -dev packages" ;;
esac
if grep -qE '(^|[ ,])(g\+\+|gcc|clang|build-essential)' <<<"$dev_depends"; then fail "libhotshell-dev depends on a compiler"; fi
if dpkg-deb -c "$runtime_deb" | grep -qE '/include/|\.so$|/bin/'; then fail "libhotshell0 carries more than its versioned libraries"; fi

# Installed with dpkg into a scratch root of its own, as a user would install them (no root, no
# container): its own database, and the dependencies left to the system.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless -i "${debs[@]}" \
  >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not install the packages"; }
prefix=$root/usr
libdir=$(sed -n 's/^HOTSHELL_INSTALL_LIBDIR:STRING=//p' "$build/CMakeCache.txt")
echo "check-sdk: $(basename -a "${debs[@]}" | tr '\n' ' ')installed into $root"
for f in "$libdir/libhotshell.so" "$libdir/libhotshell.so.0" "$libdir/libhotshell_engine.so.0" "$libdir/hotshell/libhotshell_capture.so" \
         "$libdir/cmake/hotshell/hotshellConfig.cmake" "$libdir/pkgconfig/hotshell.pc" "$libdir/pkgconfig/hotshell-engine.pc" \
         include/hotshell/Engine/Core/Log.h include/hotshell/Engine/Code/Export.h include/hotshell/Version.h \
         share/doc/libhotshell0/copyright share/doc/libhotshell-dev/copyright share/doc/hotshell-tools/copyright \
         share/doc/hotshell-tools/changelog.Debian.gz share/doc/hotshell-tools/GUIDE.md share/doc/hotshell-tools/UPDATES.md \
         share/man/man1/hotshell.1.gz share/man/man1/hotshell-pack.1.gz \
         share/hotshell/serve-nginx.sh share/hotshell/sample/Pictures/agetip.12.png \
         share/hotshell/sample/config.json.in bin/hotshell bin/hotshell-pack; do
  [ -e "$prefix/$f" ] || fail "$f missing from the installed packages"
done
# Stripped, with their symbols in the debug package under their build ids.
debug_files=$(for ddeb in "${ddebs[@]}"; do dpkg-deb -c "$ddeb"; done)
for f in bin/hotshell bin/hotshell-pack "$libdir/libhotshell.so.0" "$libdir/libhotshell_engine.so.0"; do
  file -L "$prefix/$f" | grep -q ', stripped' || fail "$f is not stripped"
  id=$(readelf -n "$prefix/$f" | sed -n 's/.*Build ID: //p')
  grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$debug_files" ||
    fail "no debug symbols of $f (build id $id) in the debug packages"
done
# The help names the guide where the package puts it.
for tool in hotshell hotshell-pack; do
  grep -q "/usr/share/doc/hotshell-tools/GUIDE.md" <<<"$("$prefix/bin/$tool" --help)" || fail "$tool --help does not name the installed guide"
done
echo "check-sdk: the packages carry their files, stripped, with debug symbols, man pages and the guide"
# Hidden by default: what the libraries export is their public surface (Engine/Core/Api.h).
for f in libhotshell.so.0 libhotshell_engine.so.0; do
  n=$(nm -D --defined-only "$prefix/$libdir/$f" | wc -l)
  nm -D --defined-only -C "$prefix/$libdir/$f" | grep -q 'nlohmann::.*::detail::' && fail "$f exports the JSON library's internals"
  echo "check-sdk: $f exports $n symbols"
done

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
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs hotshell)"
g++ -std=c++20 "$work/probe/version.cpp" -o "$work/probe/version" "${pc_flags[@]}" -Wl,-rpath,"$prefix/$libdir"
[ "$("$work/probe/version" 2>/dev/null)" = "$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --modversion hotshell) $(( $(sed -n 's/^#define HOTSHELL_VERSION_MAJOR //p' "$prefix/include/hotshell/Version.h") * 10000 + $(sed -n 's/^#define HOTSHELL_VERSION_MINOR //p' "$prefix/include/hotshell/Version.h") * 100 + $(sed -n 's/^#define HOTSHELL_VERSION_PATCH //p' "$prefix/include/hotshell/Version.h") ))" ] ||
  fail "a program built with pkg-config does not report the package's version"
echo "check-sdk: find_package components and pkg-config work"

# The installed headers are what game code sees: each compiles on its own against the package,
# and none holds a test hook (the shell's own ways in stay in headers that are not installed).
hooks=$(grep -rlE "FuzzAccess|ResetForTests|ForTests" "$prefix/include/hotshell" || true)
[ -z "$hooks" ] || fail "installed headers with test hooks: $hooks"
export HS_PC_FLAGS="$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags hotshell)"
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
