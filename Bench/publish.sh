#!/usr/bin/env bash
# `hotshell-pack publish` of a 64 MiB module to s3rver on loopback, against `curl -T` of the same
# file with libcurl's own request signing to the same store, in one hyperfine run. Each run
# uploads: the object is deleted before it. The publish also checks the content against the app
# (as verify does: the module's signature and a load of it in a child), reads the file once for its
# digests (SHA-256 and MD5, which the store checks) and asks the store first whether it is there.
#   Bench/publish.sh        (BUILD=build-dir, RUNS=n, MIB=size)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
pack="$build/bin/hotshell-pack"
s3rver=build-tools/node_modules/.bin/s3rver
[ -x "$s3rver" ] || { echo "publish bench: s3rver is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-publish-bench.XXXXXX")
store_pid=""
cleanup() {
  [ -n "$store_pid" ] && kill "$store_pid" 2>/dev/null && wait "$store_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$s3rver" -d "$work/store" -a 127.0.0.1 -p 0 --silent --configure-bucket hotshell >"$work/store.out" 2>&1 &
store_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/store.out" 2>/dev/null && break; sleep 0.1; done
port=$(grep -o '127.0.0.1:[0-9]*' "$work/store.out" | head -1 | cut -d: -f2)
[ -n "$port" ] || { echo "publish bench: s3rver did not start: $(cat "$work/store.out")" >&2; exit 1; }
endpoint="http://127.0.0.1:$port"

# Real content, since publish checks it against the app first: code 1.0.1 is a test module grown
# to the size by random bytes after its end (which the loader does not map).
"$pack" keygen --out "$work/keys" >/dev/null
"$pack" app --out "$work/app" --app-version 1.0.0 --config-url http://127.0.0.1:1/config.txt \
  --key "$work/keys/codekey.public" --module "$build/modules/libtest_module_quit_v1_0_0.so" --aot "$build/aot" >/dev/null
cp "$build/modules/libtest_module_quit_v1_0_1.so" "$work/big.so"
head -c "$(( ${MIB:-64} * 1024 * 1024 - $(stat -c %s "$work/big.so") ))" /dev/urandom >>"$work/big.so"
"$pack" content --out "$work/content" --version 1.0.1 --key "$work/keys/codekey.secret" --module "$work/big.so" >/dev/null
cat >"$work/config.json" <<JSON
{"titlesNum": 1, "modData": [{"versionList": [{"appVersion": "1.0.0", "dllVersion": "1.0.1", "otherDllVersion": "1.0.0",
  "resUrl": "http://127.0.0.1:1", "cdnVersion": "cdn1", "resVersions": {}}]}]}
JSON
"$pack" config --in "$work/config.json" --out "$work/content/config.txt" --key "$work/keys/codekey.secret" >/dev/null
module="$work/content/table/vantrel.1.0.1.bytes"
object="$endpoint/hotshell/bench/table/vantrel.1.0.1.bytes"
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
sign=(--aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER)
empty=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
delete="curl -sS -o /dev/null ${sign[*]:0:1} '${sign[1]}' ${sign[2]} ${sign[3]} -H 'x-amz-content-sha256: $empty' -X DELETE $object"

hyperfine -N --style basic --warmup 1 --runs "${RUNS:-10}" --export-csv "$work/publish.csv" --prepare "$delete" \
  -n publish "$pack publish --content $work/content --app $work/app --to s3://hotshell/bench --endpoint $endpoint" \
  -n curl "curl -sS -f -o /dev/null ${sign[*]:0:1} aws:amz:us-east-1:s3 ${sign[2]} ${sign[3]} -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T $module $object"
awk -F, 'NR > 1 { m[$1] = $2 } END { printf "publish_median_s=%.3f curl_median_s=%.3f ratio=%.2f\n", m["publish"], m["curl"], m["publish"] / m["curl"] }' "$work/publish.csv"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
