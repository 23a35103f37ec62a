#!/usr/bin/env bash
# Builds the libFuzzer targets of Fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each for the given time from its seed
# corpus. Fails on any crash, hang (10 s per input), leak, out-of-memory or sanitizer report.
#   scripts/fuzz.sh [seconds per target, default 30]
# Inputs found on the way go to build-fuzz/corpus/<target>/; the seeds in Fuzz/corpus/ are only
# read. A failing input is kept as build-fuzz/artifacts/<target>/crash-* (or leak-, timeout-).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-30}
case "$seconds" in '' | *[!0-9]*) echo "fuzz: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;; esac

bash scripts/install-deps.sh
build=build-fuzz
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOTSHELL_FUZZ=ON \
  -DHOTSHELL_BUILD_TESTS=OFF -DHOTSHELL_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target hotshell_fuzzers

targets=()
while read -r line; do
  case "$line" in
    '') ;;
    -*) line=${line#-}; echo "fuzz: fuzz_${line%% *} left out: needs ${line#* }, not in this tree yet" ;;
    *) targets+=("$line") ;;
  esac
done <"$build/fuzz-targets.txt"
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
command -v llvm-symbolizer >/dev/null && export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"

# Scratch files of the targets stay in a folder of this run.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
summary=()
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "Fuzz/corpus/$t" ] && seeds=("Fuzz/corpus/$t")
  log=$build/fuzz-$t.log
  echo "== fuzz_$t for ${seconds}s"
  status=0
  TMPDIR=$scratch "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ] || grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error: )' "$log"; then
    echo "fuzz_$t FAILED (exit $status); the end of $log:" >&2
    tail -60 "$log" >&2
    failed+=("$t")
    summary+=("$(printf '%-18s FAILED' "$t")")
  else
    summary+=("$(printf '%-18s %10s runs %8s/s' "$t" "${runs:-?}" "${rate:-?}")")
  fi
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]} (inputs in $root/$build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean"
