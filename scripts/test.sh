#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (Qt offscreen).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${BUILD:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
# A short libFuzzer run of every fuzz target under ASan + UBSan (clang, build-fuzz/).
bash scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-10}"
