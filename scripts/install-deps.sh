#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running hotshell need.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git curl nodejs
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsodium-dev libpng-dev
  libsndfile1-dev libprotobuf-dev protobuf-compiler libcpp-httplib-dev libzstd-dev libdivsufsort-dev zlib1g-dev zstd
  libboost-dev libcli11-dev nginx-light hyperfine time
  libcairo2-dev libpango1.0-dev fonts-wqy-microhei
  clang libclang-rt-dev llvm
  # peers the patch benchmark measures against (zstd above too); the shell never runs them
  bsdiff xdelta3
  # the boot's profile (Bench/boot-profile.sh)
  linux-perf
  # checks the Debian packages (scripts/check-sdk.sh)
  lintian
)

# s3rver, the S3-compatible store the publish tests upload to, from npm into build-tools/ (no
# global install). Already there: nothing to do; no registry: the tests that need it skip.
install_s3rver() {
  local dir version=3.7.1
  dir="$(cd "$(dirname "$0")/.." && pwd)/build-tools"
  [ -f "$dir/node_modules/s3rver/package.json" ] && grep -q "\"version\": \"$version\"" "$dir/node_modules/s3rver/package.json" && return 0
  # Debian's nodejs comes without npm; a nodejs from elsewhere carries its own.
  if ! command -v npm >/dev/null; then
    $SUDO apt-get install -y -qq --no-install-recommends npm >&2 || true
  fi
  command -v npm >/dev/null || { echo "install-deps: npm is missing; the object-store tests will skip" >&2; return 0; }
  mkdir -p "$dir"
  echo "install-deps: installing s3rver $version into $dir"
  timeout 300 npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error "s3rver@$version" >&2 ||
    echo "install-deps: could not install s3rver (offline?); the object-store tests will skip" >&2
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then SUDO="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  install_s3rver
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_s3rver
