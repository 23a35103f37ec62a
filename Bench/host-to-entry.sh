#!/usr/bin/env bash
# The real host, paced at 60 frames a second, booting an app whose code is current to the game's
# entry point and exiting there (the benchmark module quits at entry), against a program that
# reads the same files and loads the same modules directly, in one hyperfine run.
#   Bench/host-to-entry.sh        (BUILD=build-dir, CPUS=cpu-list, RUNS=n)
# Prints the frame the entry point ran in and the host's extra wall time in frame intervals
# (target: <= 2). The host's figure includes its exit (threads joined, world torn down) and the
# rest of the entry frame it sleeps through; the direct program has neither.
set -euo pipefail
cd "$(dirname "$0")/.."
. Bench/bench-app.sh
bench_init

pack_bench_app "$work/small" "$build/modules/libbench_module_entry.so"
echo "entry (host, first start): $(host_report "$work/small")"
echo "entry (host, code-version file kept): $(host_report "$work/small")"

host_vs_direct "$work/small" small "${RUNS:-40}"
h=$(csv_median "$work/small.csv" host)
d=$(csv_median "$work/small.csv" direct)
awk -v h="$h" -v d="$d" -v f="$frame_ms" 'BEGIN {
  printf "host_median_ms=%.1f direct_median_ms=%.1f extra_ms=%.1f extra_frame_intervals=%.2f (target <= 2)\n",
         h * 1000, d * 1000, (h - d) * 1000, (h - d) * 1000 / f }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; pinned to $cpus"
