#!/usr/bin/env bash
# A boot whose code is current after an update: the real host, paced at 60 frames a second,
# enters the downloaded main module kept in its data folder, whose signature it checks at every
# start, at 16, 64 and 256 MiB, against two peers in one hyperfine run per size:
#   check   a program that reads the same files, reads the kept module into the memory file,
#           hashes its signed part, checks the signature and loads it (bench_direct_entry kept);
#   direct  the same without the check (kept-unchecked): the floor of loading that module.
# Prints per size the medians, host/check (target <= 1.1), host/direct, the host's time over the
# check in frame intervals, and the frame the entry point ran in. The first start of each app
# downloads the module (from a file:// content folder) and is not timed.
#   Bench/kept-module.sh        (BUILD=build-dir, CPUS=cpu-list, RUNS=n, SIZES="16 64 256")
set -euo pipefail
cd "$(dirname "$0")/.."
. Bench/bench-app.sh
bench_init

sizes=${SIZES:-16 64 256}
for mib in $sizes; do
  case $mib in
    256) target=bench_module_large ;;
    16 | 64) target=bench_module_${mib}mib ;;
    *) echo "$0: sizes are 16, 64 and 256" >&2; exit 1 ;;
  esac
  cmake --build "$build" --target "$target" >/dev/null
  dir=$work/kept$mib
  pack_bench_app "$dir" "$build/modules/libbench_module_entry.so" 1.0.1
  "$pack" content --out "$dir/content" --version 1.0.1 --key "$dir/keys/codekey.secret" \
    --module "$build/modules/lib$target.so" >/dev/null
  host_report "$dir" >/dev/null  # downloads and keeps the module; warms the page cache
  kept=$dir/data/table/vantrel.bytes
  [ "$(cat "$dir/data/desc.jpg")" = 1.0.1 ] && [ -f "$kept" ] || { echo "$0: the $mib MiB module was not kept" >&2; exit 1; }
  entry=$(host_report "$dir")
  echo "kept ${mib} MiB ($(( $(stat -c %s "$kept") >> 20 )) MiB file): $entry"
  hyperfine -N --style basic --warmup 3 --runs "${RUNS:-10}" --export-csv "$work/kept$mib.csv" \
    -n host "taskset -c $cpus $host --app $dir/app --data $dir/data --retry never" \
    -n check "taskset -c $cpus $direct $dir/app $dir/data kept" \
    -n direct "taskset -c $cpus $direct $dir/app $dir/data kept-unchecked" >&2
  h=$(csv_median "$work/kept$mib.csv" host)
  c=$(csv_median "$work/kept$mib.csv" check)
  d=$(csv_median "$work/kept$mib.csv" direct)
  awk -v mib="$mib" -v h="$h" -v c="$c" -v d="$d" -v f="$frame_ms" 'BEGIN {
    printf "kept_%sMiB host_ms=%.1f check_ms=%.1f direct_ms=%.1f host_vs_check=%.3f (target <= 1.1) host_vs_direct=%.3f over_check_frame_intervals=%.2f\n",
           mib, h * 1000, c * 1000, d * 1000, h / c, h / d, (h - c) * 1000 / f }'
  rm -rf "$dir"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; pinned to $cpus"
