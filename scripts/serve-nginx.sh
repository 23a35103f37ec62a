#!/usr/bin/env bash
# Serves a packed content folder (config.txt and table/) with nginx on 127.0.0.1, in the
# foreground until Ctrl-C, with its own configuration, logs and temporary folders in a fresh
# temporary folder that goes when it stops. Each request is shown as
#     <method> <uri> <status> <body bytes> "<Cache-Control request header>"
#   scripts/serve-nginx.sh CONTENT_DIR [PORT]      (PORT default 8080)
# Only content files go out (what `hotshell-pack serve` hands out, and keys.json), never through a
# link, with the cache rules of `hotshell-pack publish`: modules, patches and their signatures for
# a year and immutable, the configuration, its signature and the key list for a minute. A folder
# holding codekey.secret (or a link to a secret key) is refused, by the packer's own check
# (HOTSHELL_PACK names the packer when it is not beside this script or on the PATH).
# Launch reports (a configuration's "reportUrl" of http://127.0.0.1:PORT/report) are answered with
# 204; HOTSHELL_ACCESS_LOG=FILE also writes every request to FILE in nginx's combined format, for
# `hotshell-pack health --access-log FILE`.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: scripts/serve-nginx.sh CONTENT_DIR [PORT]" >&2
  exit 2
fi
[ -d "$1" ] || { echo "serve-nginx: '$1' is not a folder" >&2; exit 2; }
root=$(cd "$1" && pwd)
port=${2:-8080}
case $port in
  ''|*[!0-9]*) echo "serve-nginx: PORT must be a number" >&2; exit 2 ;;
esac
# The folder goes into the configuration file; refuse what would end or break a directive there.
case $root in
  *[\"\;\'\\\{\}\$]*|*$'\n'*) echo "serve-nginx: the folder's path has characters nginx's configuration cannot hold" >&2; exit 2 ;;
esac

# The packer's check, so both servers refuse the same folders; without a packer, nothing is served.
here=$(cd "$(dirname "$0")" && pwd)
pack=${HOTSHELL_PACK:-}
for candidate in "$here/../../bin/hotshell-pack" "$here/../build/bin/hotshell-pack" "$(command -v hotshell-pack || true)"; do
  [ -n "$pack" ] && break
  [ -n "$candidate" ] && [ -x "$candidate" ] && pack=$candidate
done
[ -z "${HOTSHELL_PACK:-}" ] || [ -x "$pack" ] || { echo "serve-nginx: HOTSHELL_PACK ($pack) is not a program" >&2; exit 1; }
[ -n "$pack" ] || { echo "serve-nginx: hotshell-pack not found (set HOTSHELL_PACK), so the folder cannot be checked for keys" >&2; exit 1; }
if ! why=$("$pack" serve --check --dir "$root" 2>&1); then
  echo "serve-nginx: ${why#hotshell-pack serve: }" >&2
  exit 1
fi

nginx=$(PATH="$PATH:/usr/sbin:/usr/local/sbin:/sbin" command -v nginx || true)
[ -n "$nginx" ] || { echo "serve-nginx: nginx is not installed (bash scripts/install-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hotshell-nginx.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/temp"

# Temporary folders only for the modules this nginx was built with; it refuses the others.
options=$("$nginx" -V 2>&1 || true)
temp_paths=""
for m in proxy fastcgi uwsgi scgi; do
  case $options in
    *--without-http_${m}_module*) ;;
    *) temp_paths+="  ${m}_temp_path \"$work/temp/$m\";"$'\n' ;;
  esac
done
# The packer's .gz copies go out as they are to clients that take gzip (and its .zst copies, below,
# to those that take zstd).
gzip_line=""
case $options in
  *--with-http_gzip_static_module*) gzip_line="  gzip_static on;" ;;
esac
# Started as root, nginx would switch to its own user, which may not read the folder.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"

combined_line=""
if [ -n "${HOTSHELL_ACCESS_LOG:-}" ]; then
  case $HOTSHELL_ACCESS_LOG in
    *[\"\;\'\\\{\}\$]*|*$'\n'*) echo "serve-nginx: HOTSHELL_ACCESS_LOG has characters nginx's configuration cannot hold" >&2; exit 2 ;;
  esac
  log_path=$(cd "$(dirname "$HOTSHELL_ACCESS_LOG")" && pwd)/$(basename "$HOTSHELL_ACCESS_LOG")
  combined_line="  access_log \"$log_path\" combined;"
fi

cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid "$work/nginx.pid";
lock_file "$work/nginx.lock";
error_log stderr warn;
events { worker_connections 64; }
http {
  log_format hotshell '\$request_method \$hotshell_path \$status \$body_bytes_sent "\$http_cache_control"';
  # A module's .zst copy goes to a client that takes zstd (unless it says q=0), as gzip_static
  # sends the .gz one; the answer then says Content-Encoding: zstd, and every module answer
  # Vary: Accept-Encoding.
  map \$http_accept_encoding \$hotshell_zst {
    default "";
    "~*(^|,)\\s*zstd\\s*;\\s*q\\s*=\\s*0(\\.0*)?\\s*(,|\$)" "";
    "~*(^|,)\\s*zstd\\s*(;|,|\$)" .zst;
  }
  map \$hotshell_zst\$uri \$hotshell_zst_sent { "~^\\.zst/.*\\.zst\$" zstd; default ""; }
  access_log /dev/stdout hotshell;
$combined_line
  client_body_temp_path "$work/temp/body";
$temp_paths
  types { application/json json; image/png png; text/plain txt; }
  default_type application/octet-stream;
  sendfile on;
$gzip_line
  log_not_found off;
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root "$root";
    # The path as asked for: try_files turns \$uri into the copy's.
    set \$hotshell_path \$uri;
    # No link anywhere on a file's path is followed.
    disable_symlinks on;
    # Names of letters, digits, '.', '_', '-', starting with neither '.' nor '-'.
    location / { return 404; }
    location = /report { return 204; }
    # The module's .zst copy when the client takes zstd and it is there, else the module itself
    # (served by @module, which refuses a link as every other location does).
    location ~ "^/table/[A-Za-z0-9_][A-Za-z0-9._-]*\.bytes\$" {
      try_files \$uri\$hotshell_zst @module;
      add_header Content-Encoding \$hotshell_zst_sent;
      add_header Vary Accept-Encoding;
      add_header Cache-Control "public, max-age=31536000, immutable" always;
    }
    location @module {
      add_header Vary Accept-Encoding;
      add_header Cache-Control "public, max-age=31536000, immutable" always;
    }
    location ~ "^/table/[A-Za-z0-9_][A-Za-z0-9._-]*\.bytes\.sig\$" {
      add_header Cache-Control "public, max-age=31536000, immutable" always;
    }
    location ~ "^/table/[A-Za-z0-9_][A-Za-z0-9._-]*\.from/[A-Za-z0-9_][A-Za-z0-9._-]*\.patch\$" {
      add_header Cache-Control "public, max-age=31536000, immutable" always;
    }
    # Signatures that name their keys are made anew when the release keys change.
    location ~ "^/table/[A-Za-z0-9_][A-Za-z0-9._-]*\.bytes\.sigs\$" {
      add_header Cache-Control "public, max-age=60, must-revalidate" always;
    }
    # The patch index gains entries when patches from more versions are published.
    location ~ "^/table/[A-Za-z0-9_][A-Za-z0-9._-]*\.from/index\.json\$" {
      add_header Cache-Control "public, max-age=60, must-revalidate" always;
    }
    location ~ "^/([A-Za-z0-9_][A-Za-z0-9._-]*\.(txt|txt\.sigs?|png)|keys\.json(\.sig)?)\$" {
      add_header Cache-Control "public, max-age=60, must-revalidate" always;
    }
  }
}
EOF

echo "serve-nginx: serving $root on http://127.0.0.1:$port (Ctrl-C stops)"
# In the background so that an interrupt reaches this script, which then stops nginx.
"$nginx" -p "$work/" -c "$work/nginx.conf" -e stderr &
nginx_pid=$!
status=0
wait "$nginx_pid" || status=$?
nginx_pid=""
exit $status
