# Sourced by run-sample.sh and check-sdk.sh: a work folder that goes at exit, a loopback content
# server, and an app packed as code 1.0.0 whose content offers 1.0.1, so that a boot downloads,
# verifies and loads the newer module.
#   hs_start_work NAME                      sets work=<fresh folder>; removed at exit
#   hs_serve_content PACK                   serves $work/content; sets url=http://127.0.0.1:<port>
#   hs_pack_road PACK OLD.so NEW.so [app options...]
#                                           $work/keys, $work/content (1.0.1), $work/app (1.0.0)
#   hs_verify_road PACK                     hotshell-pack verify of the two

hs_start_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  hs_server_pid=""
  trap hs_stop_work EXIT
}

hs_stop_work() {
  [ -n "$hs_server_pid" ] && kill "$hs_server_pid" 2>/dev/null || true
  rm -rf "$work"
}

hs_serve_content() {
  mkdir -p "$work/content"
  "$1" serve --dir "$work/content" --port 0 --port-file "$work/port" >/dev/null 2>"$work/serve.log" &
  hs_server_pid=$!
  for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || { echo "the content server did not start:" >&2; cat "$work/serve.log" >&2; return 1; }
  url="http://127.0.0.1:$(cat "$work/port")"
}

hs_pack_road() {
  local pack=$1 old=$2 new=$3 template
  shift 3
  template=$(dirname "${BASH_SOURCE[0]}")/../../Samples/config.json.in
  [ -f "$template" ] || template=$(dirname "$pack")/../share/hotshell/sample/config.json.in
  "$pack" keygen --out "$work/keys" >/dev/null
  "$pack" content --out "$work/content" --version 1.0.1 --key "$work/keys/codekey.secret" --module "$new" >/dev/null
  sed -e "s|@SAMPLE_SERVER_CODE_VERSION@|1.0.1|" -e "s|@SAMPLE_CONTENT_URL@|$url|" "$template" >"$work/config.json"
  "$pack" config --in "$work/config.json" --out "$work/content/config.txt" --key "$work/keys/codekey.secret" >/dev/null
  "$pack" app --out "$work/app" --app-version 1.0.0 --config-url "$url/config.txt" \
    --key "$work/keys/codekey.public" --module "$old" "$@" >/dev/null
}

hs_verify_road() {
  "$1" verify --content "$work/content" --app "$work/app" >/dev/null
}
