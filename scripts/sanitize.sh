#!/usr/bin/env bash
# Builds (with clang) and runs the tests under sanitizers, each in a tree of its own.
# Usage: bash scripts/sanitize.sh asan [ctest -R regex]   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                                          the whole suite (build-asan/)
#        bash scripts/sanitize.sh tsan [ctest -R regex]   ThreadSanitizer, the tests that run threads
#                                                          (build-tsan/)
# Leak reports are off: Qt, fontconfig and the GL stubs keep process-lifetime allocations.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-}"
shift || true
bash scripts/install-deps.sh
case "$kind" in
asan)
    B="${SAN_BUILD:-build-asan}"
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    select="${1:-.}"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:allocator_may_return_null=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    ;;
tsan)
    B="${SAN_BUILD:-build-tsan}"
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    # The tests whose code runs on more than one thread (workers, servers, fake peers, pages that
    # load, print or copy in the background, main windows with their jobs, the headquarters server,
    # the OCR engine's threads).
    threaded="test_background_jobs|test_database|test_http_client|test_invoice_numbering|test_sync_client"
    threaded+="|test_admin_sync|test_cloud_backup|test_updater|test_remote_support|test_secrets|test_product_search"
    threaded+="|test_contention|test_backup|test_backup_dialogs|test_factures|test_figures|test_main_window"
    threaded+="|test_medicaments|test_mobile_server|test_pos_counter|test_secrets_at_rest|test_settings_mobile"
    threaded+="|test_settings_page|test_upromedic_dialogs|test_change_watch|test_login|test_navigation"
    threaded+="|test_ordonnances|test_pos|test_upromedic|test_hq|test_ocr"
    select="${1:-^($threaded)$}"
    # Tests start helper processes from threaded code (a fork followed by exec). Qt, GLib and the
    # system libraries are not instrumented: their own memory accesses are not checked.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:ignore_noninstrumented_modules=1:suppressions=$PWD/tests/tsan.supp}"
    ;;
*)
    echo "usage: bash scripts/sanitize.sh asan|tsan [ctest -R regex]" >&2
    exit 2
    ;;
esac
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DAPOTHIX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
# With a selection, only the tests it names are built (with the programs they start).
if [ "$select" = "." ]; then
    cmake --build "$B" -j "${JOBS:-$(nproc)}"
else
    helpers=$(grep -ho 'add_executable([a-z_]*_child[a-z_]*' tests/*.cmake | sed 's/add_executable(//' | sort -u)
    tests=$(ls tests/test_*.cpp | xargs -n1 basename | sed 's/\.cpp$//' | grep -E "$select" || true)
    cmake --build "$B" -j "${JOBS:-$(nproc)}" --target apothix-admin $helpers $tests
fi
QT_QPA_PLATFORM=offscreen ctest --test-dir "$B" --output-on-failure -j "${JOBS:-$(nproc)}" -R "$select" \
    --timeout 1800
