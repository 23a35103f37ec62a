# Shared by the whole-process benchmark scripts (sourced, not run): packs an app whose code is
# current, with its configuration read from a local file, so a boot has nothing to download.
#   pack_bench_app DIR MODULE.so [SERVER_VERSION]    -> DIR/app, DIR/data, DIR/content
# The app is version 1.0.0 with MODULE.so packaged; the configuration names SERVER_VERSION as the
# code to run (default 1.0.0, the packaged code), which DIR/content must then hold.

bench_init() {
  build=${BUILD:-build}
  [ -x "$build/bin/hotshell" ] || { echo "$0: build first (cmake --build $build)" >&2; exit 1; }
  build=$(cd "$build" && pwd)
  host=$build/bin/hotshell
  direct=$build/bin/bench_direct_entry
  pack=$build/bin/hotshell-pack
  # The same CPUs for both commands of a comparison; the host's reader threads need more than one.
  cpus=${CPUS:-2,3,4,5}
  work=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-bench-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  frame_ms=$(awk 'BEGIN { printf "%.4f", 1000 / 60 }')
}

pack_bench_app() {
  local dir=$1 module=$2 server=${3:-1.0.0}
  mkdir -p "$dir/content" "$dir/data"
  "$pack" keygen --out "$dir/keys" >/dev/null
  cat >"$dir/config.json" <<JSON
{"titlesNum": 1, "modData": [{"versionList": [{"appVersion": "1.0.0", "dllVersion": "$server", "otherDllVersion": "1.0.0",
  "resUrl": "file://$dir/content", "cdnVersion": "cdn1", "resVersions": {}}]}]}
JSON
  "$pack" config --in "$dir/config.json" --out "$dir/content/config.txt" --key "$dir/keys/codekey.secret" >/dev/null
  "$pack" app --out "$dir/app" --app-version 1.0.0 --config-url "file://$dir/content/config.txt" \
    --key "$dir/keys/codekey.public" --module "$module" --aot "$build/aot" >/dev/null
}

# One boot of the host on DIR; prints the module's "bench ..." report lines.
host_report() {
  local dir=$1
  taskset -c "$cpus" "$host" --app "$dir/app" --data "$dir/data" --retry never </dev/null 2>&1 |
    sed -n 's/^INFO bench //p'
}

# hyperfine of the host against the direct program on DIR; leaves the CSV in $work/$2.csv.
host_vs_direct() {
  local dir=$1 name=$2 runs=${3:-40}
  hyperfine -N --style basic --warmup 3 --runs "$runs" --export-csv "$work/$name.csv" \
    -n host "taskset -c $cpus $host --app $dir/app --data $dir/data --retry never" \
    -n direct "taskset -c $cpus $direct $dir/app $dir/data" >&2
}

# Median seconds of command NAME in a hyperfine CSV.
csv_median() { awk -F, -v n="$2" '$1 == n { print $4 }' "$1"; }
