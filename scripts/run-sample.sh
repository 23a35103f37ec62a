#!/usr/bin/env bash
# The main job, on a fresh machine: install, build, pack the sample app and its content into a
# fresh temporary folder, serve the content on loopback and boot hotshell against it with a fresh
# data folder. The content names a newer code version than the app ships, so the boot downloads,
# verifies and loads it before the game starts.
#   scripts/run-sample.sh [extra hotshell flags, e.g. --retry auto]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib/sample-road.sh

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target hotshell-host hotshell-pack sample_modules hotshell_aot_files

bin=$root/build/bin
hs_start_work hotshell-sample
echo "== packing the sample into $work"
hs_serve_content "$bin/hotshell-pack"
hs_pack_road "$bin/hotshell-pack" "$root/build/modules/libsample_vantrel_v1.so" \
  "$root/build/modules/libsample_vantrel_v2.so" --pictures "$root/Samples/Pictures" --audio "$root/Samples/Audio"
hs_verify_road "$bin/hotshell-pack"

echo "== serving $work/content on $url; booting"
status=0
"$bin/hotshell" --app "$work/app" --data "$work/data" "$@" || status=$?
echo "== hotshell exited with $status"
exit $status
