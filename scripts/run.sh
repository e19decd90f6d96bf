#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it (data in build/home unless APOTHIX_HOME is set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${BUILD:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
export APOTHIX_HOME="${APOTHIX_HOME:-$PWD/$build/home}"
exec "$build/bin/apothix" "$@"
