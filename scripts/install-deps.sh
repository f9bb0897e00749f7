#!/usr/bin/env bash
# Installs the Debian packages and npm test peers the project builds and tests with.
# Idempotent: packages already present are skipped, so a second run does no network work.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git lld clang-16 libclang-rt-16-dev clang-format
  clang-tidy-16 libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libabsl-dev libmsgpack-cxx-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev libpugixml-dev libcpp-httplib-dev
  openssl ca-certificates procps
  microsocks tinyproxy
  python3 python3-botocore
  # The packaging tests render the manual page (groff), verify the systemd unit
  # (systemd-analyze) and build the Debian package (cpack works out its library
  # dependencies with dpkg-shlibdeps, which needs `file`); all small.
  groff-base systemd file
  # Reads the encoded profiles back in tests: an independent reader of the profile format.
  golang-go
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm (for test peers) may already come from elsewhere with npm bundled;
# Debian's separate npm package would conflict with such an installation.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test peers from npm live inside the repository (tests/peers), never globally.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/peers/package.json" ] && [ ! -d "$here/tests/peers/node_modules" ]; then
  # The committed lockfile pins every package by its hash: a clean install of exactly that.
  (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
fi
