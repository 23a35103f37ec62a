#!/usr/bin/env bash
# Builds the real module pairs the patch benchmark measures, from this repository's own history,
# into a folder (default /tmp/hotshell-patch-pairs), one OLD and one NEW file per pair:
#   shell-lib      libhotshell.so, Release, at two adjacent commits that change engine and shell code
#   engine-lib     libhotshell_engine.so, the same two builds
#   host-20        the host program, Release, 20 commits apart
#   shell-lib-dbg  libhotshell.so with its debug information (RelWithDebInfo), the adjacent commits:
#                  the largest pair this build can make
# Each commit is built from `git archive` in its own folder, so the worktree is not touched.
#   Bench/patch-pairs.sh [DIR]; then HS_PATCH_PAIRS=DIR build/bin/bench_modulepatch
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-/tmp/hotshell-patch-pairs}
jobs=${HS_JOBS:-6}
# Two adjacent commits: the newer changes the engine's module loader and the shell's loader.
adjacent_old=c7a6f8e adjacent_new=a221e98
# The host, 20 commits apart on the first-parent line.
host_new=4a2090e
host_old=$(git rev-list --first-parent "$host_new" | sed -n 21p)
mkdir -p "$out/src"

build() {  # commit type targets...
  local commit=$1 type=$2
  shift 2
  local src=$out/src/$commit
  if [ ! -f "$src/CMakeLists.txt" ]; then
    mkdir -p "$src"
    git archive "$commit" | tar -x -C "$src"
  fi
  local dir=$src/build-$type
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DHOTSHELL_BUILD_TESTS=OFF -DHOTSHELL_BUILD_BENCH=OFF \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; exit 1; }
  CCACHE_BASEDIR=$src cmake --build "$dir" -j "$jobs" --target "$@" >"$dir.build.log" 2>&1 ||
    { tail -30 "$dir.build.log" >&2; exit 1; }
}
lib() { find "$out/src/$1/build-$2" -name "$3" -type f | head -1; }

for c in $adjacent_old $adjacent_new; do
  build $c Release hotshell
  build $c RelWithDebInfo hotshell
done
build "$host_old" Release hotshell-host
build "$host_new" Release hotshell-host

cp "$(lib $adjacent_old Release 'libhotshell.so.*.*')" "$out/shell-lib.old"
cp "$(lib $adjacent_new Release 'libhotshell.so.*.*')" "$out/shell-lib.new"
cp "$(lib $adjacent_old Release 'libhotshell_engine.so.*.*')" "$out/engine-lib.old"
cp "$(lib $adjacent_new Release 'libhotshell_engine.so.*.*')" "$out/engine-lib.new"
cp "$out/src/$host_old/build-Release/bin/hotshell" "$out/host-20.old"
cp "$out/src/$host_new/build-Release/bin/hotshell" "$out/host-20.new"
cp "$(lib $adjacent_old RelWithDebInfo 'libhotshell.so.*.*')" "$out/shell-lib-dbg.old"
cp "$(lib $adjacent_new RelWithDebInfo 'libhotshell.so.*.*')" "$out/shell-lib-dbg.new"
ls -l "$out"/*.old "$out"/*.new
