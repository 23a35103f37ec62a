#!/usr/bin/env bash
# Memory and time of a boot with a 256 MiB main module whose code is current, through the real
# host paced at 60 frames a second:
#   - resident memory 60 frames after entry, against the idle host (one that boots an app with
#     no files, so nothing is read) + the loaded module's mapped size + 8 MiB;
#   - peak resident memory up to the entry call, against 1.1 x the module size + 24 MiB;
#   - wall time to entry against the direct program, in one hyperfine run (target <= 1.1x).
# The module's entry reads every page of its 256 MiB of data once, as a game using all of it
# would, so the mapped size is what the loaded code really holds.
#   Bench/module-memory.sh        (BUILD=build-dir, CPUS=cpu-list, RUNS=n)
set -euo pipefail
cd "$(dirname "$0")/.."
. Bench/bench-app.sh
bench_init

cmake --build "$build" --target bench_module_large >/dev/null
large=$build/modules/libbench_module_large.so
pack_bench_app "$work/large" "$large"
module_kib=$(( $(stat -c %s "$work/large/app/table/vantrel.bytes") / 1024 ))

# Idle: the host at its boot screen with nothing to read; its peak is its resident size.
mkdir -p "$work/empty/app" "$work/empty/data"
idle_kib=$(taskset -c "$cpus" /usr/bin/time -f %M "$host" --app "$work/empty/app" --data "$work/empty/data" \
  --retry never </dev/null 2>&1 >/dev/null | tail -1 || true)

host_report "$work/large" >/dev/null  # writes the code-version file, warms the page cache
report=$(HOTSHELL_BENCH_STAY_FRAMES=60 host_report "$work/large")
echo "$report"
field() { echo "$report" | sed -n "s/^$1: .* $2 \([0-9]*\).*/\1/p"; }
peak_kib=$(field entry hwm_kib)
entry_shmem_kib=$(field entry shmem_kib)
after_kib=$(field after rss_kib)
mapped_kib=$(field after module_mapped_kib)
awk -v idle="$idle_kib" -v after="$after_kib" -v mapped="$mapped_kib" -v peak="$peak_kib" -v size="$module_kib" \
    -v shmem="$entry_shmem_kib" 'BEGIN {
  m = 1024
  bound = idle + mapped + 8 * m
  printf "after_entry_rss_MiB=%.1f bound_MiB=%.1f (idle %.1f + mapped %.1f + 8) over_by_MiB=%.1f\n",
         after / m, bound / m, idle / m, mapped / m, (after - bound) / m
  pbound = 1.1 * size + 24 * m
  printf "boot_peak_rss_MiB=%.1f bound_MiB=%.1f (1.1 x module %.1f + 24) over_by_MiB=%.1f\n",
         peak / m, pbound / m, size / m, (peak - pbound) / m
  # Resident size does not count the memory file of the code runtime until its pages are mapped and
  # read, so at entry it leaves out a whole copy of the module that the process does hold.
  printf "boot_peak_with_memory_file_MiB=%.1f (resident peak + the unmapped part of the module memory file)\n",
         (peak + size - shmem) / m }'

host_vs_direct "$work/large" large "${RUNS:-10}"
h=$(csv_median "$work/large.csv" host)
d=$(csv_median "$work/large.csv" direct)
awk -v h="$h" -v d="$d" 'BEGIN {
  printf "large_host_median_ms=%.1f large_direct_median_ms=%.1f ratio=%.3f (target <= 1.1)\n", h * 1000, d * 1000, h / d }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; pinned to $cpus"
