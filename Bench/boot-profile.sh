#!/usr/bin/env bash
# Where the back-to-back boot's time goes: `perf record` of bench_bootroad's
# BM_BootWithCurrentModules, sampling only the boots (the benchmark turns sampling on before each
# boot and off after it, through perf's control fifo), then the samples by thread and, on the
# main thread, by kind of work.
#   Bench/boot-profile.sh        (BUILD=build-dir, CPUS=cpu-list, FREQ=samples-per-second)
# Shares are of on-CPU samples; "ms per boot" is on-CPU time, to set against the boot's wall time
# the benchmark prints (with two CPUs, up to twice that can be on a CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
bench=$build/bin/bench_bootroad
[ -x "$bench" ] || { echo "$0: build bench_bootroad first (cmake --build $build)" >&2; exit 1; }
command -v perf >/dev/null || { echo "$0: needs perf (Debian package linux-perf)" >&2; exit 1; }
cpus=${CPUS:-6,7}
freq=${FREQ:-20000}
work=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-profile-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkfifo "$work/ctl" "$work/ack"

HOTSHELL_PERF_CONTROL="$work/ctl,$work/ack" taskset -c "$cpus" \
  perf record -q -F "$freq" -D -1 --control "fifo:$work/ctl,$work/ack" -o "$work/perf.data" \
  "$bench" --benchmark_filter='BM_BootWithCurrentModules' >"$work/bench.txt" 2>/dev/null
grep 'BM_BootWithCurrentModules' "$work/bench.txt"
boots=$(sed -n 's/.*iterations:\([0-9]*\).*/\1/p' "$work/bench.txt" | head -1)

perf report -i "$work/perf.data" --no-children --stdio -g none --percent-limit 0 \
  --sort comm,dso,sym -F period,comm,dso,sym 2>/dev/null |
  awk -v boots="$boots" '
    /^#/ || NF < 4 { next }
    {
      period = $1; comm = $2; dso = $3; sym = $5
      for (i = 6; i <= NF; ++i) sym = sym " " $i
      total += period
      thread[comm] += period
      if (comm !~ /^hotshell-/) {
        if (sym ~ /^LoadingAnimation::/) kind = "the loading animation'"'"'s update"
        else if (sym ~ /^engine::(World|RoutineScheduler|RoutineState|Component)::/ || sym ~ /EntryCalled|RunFrames|BM_Boot/)
          kind = "the frame loop (routine walk, updates, start and destroy queues)"
        else if (dso ~ /^ld-linux/) kind = "loading the module (dynamic linker)"
        else if ($4 == "[k]") kind = "kernel (file system, page faults, unmapping)"
        else kind = "other work of the boot"
        main[kind] += period
        maintotal += period
      }
    }
    END {
      if (total == 0) { print "no samples (is perf allowed here? see perf_event_paranoid)"; exit 1 }
      printf "%-72s %6s %11s\n", "on-CPU samples of the boots, by thread", "share", "ms per boot"
      for (c in thread) printf "  %-70s %5.1f%% %11.3f\n", (c ~ /^hotshell-/ ? c : "main thread"), 100 * thread[c] / total, thread[c] / 1e6 / boots
      printf "%-72s %6s %11s\n", "the main thread, by kind of work", "share", "ms per boot"
      n = split("the frame loop (routine walk, updates, start and destroy queues)|the loading animation'"'"'s update|loading the module (dynamic linker)|kernel (file system, page faults, unmapping)|other work of the boot", order, "|")
      for (i = 1; i <= n; ++i) printf "  %-70s %5.1f%% %11.3f\n", order[i], 100 * main[order[i]] / total, main[order[i]] / 1e6 / boots
    }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; pinned to $cpus"
