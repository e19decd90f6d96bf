#!/usr/bin/env bash
# Builds the Debian package(s) and prints the path of each one written, one per line, last.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${BUILD:-build}"
out="${PACKAGE_DIR:-$build/packages}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
ls -1 "$out"/*.deb
