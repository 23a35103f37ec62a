#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running hotshell need.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsodium-dev libpng-dev
  libsndfile1-dev libprotobuf-dev protobuf-compiler libcpp-httplib-dev libzstd-dev libdivsufsort-dev zlib1g-dev zstd
  libboost-dev libcli11-dev nginx-light hyperfine time
  libcairo2-dev libpango1.0-dev fonts-wqy-microhei
  clang libclang-rt-dev llvm
  # peers the patch benchmark measures against (zstd above too); the shell never runs them
  bsdiff xdelta3
  # checks the Debian packages (scripts/check-sdk.sh)
  lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
