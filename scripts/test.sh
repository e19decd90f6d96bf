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
# The data-integrity tests again under ASan + UBSan (clang, build-asan/): the crash, power-cut and
# sync-kill runs in their short form, hostile files, security, the fuzz corpora, sales, stock, debts,
# the database layer and the schema. APOTHIX_SKIP_ASAN=1 leaves them out.
if [ "${APOTHIX_SKIP_ASAN:-0}" != 1 ]; then
    bash scripts/sanitize.sh asan '^(test_pos_crash|test_sync_crash|test_power_cut|test_restore_files|test_hostile_files|test_security|test_backup_fuzz|test_fuzz_corpus|test_sales|test_stock|test_dettes|test_database|test_schema)$'
fi
