#!/usr/bin/env bash
# The reliability and security suite: process kills, power cuts, contention, hostile files,
# security checks and fuzzing, ending with one "name | number" table.
# Usage: bash scripts/reliability.sh           the long variants (1,000 kills, 500 power cuts,
#                                              a minute of contention, 10 minutes per fuzz target)
#        bash scripts/reliability.sh --quick   the short ones (a few minutes; the test command
#                                              runs the same checks through ctest)
# Options: --fuzz-jobs N   fuzz targets run at once (default 1)
#          --parallel      the fuzz run goes on beside the other parts instead of after them
# BUILD names the build tree (default build), JOBS the build's parallel jobs (default nproc).
# Each part prints its time and the load average when it ends.
# Exit status 1 when a check failed or any of inconsistencies, acknowledged writes lost, lock
# errors, hostile files mishandled or fuzz findings is above 0.
set -uo pipefail
cd "$(dirname "$0")/.."
quick=0
fuzz_jobs=1
parallel=0
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1; shift ;;
    --fuzz-jobs) fuzz_jobs="$2"; shift 2 ;;
    --parallel) parallel=1; shift ;;
    *) echo "usage: bash scripts/reliability.sh [--quick] [--fuzz-jobs N] [--parallel]" >&2; exit 2 ;;
    esac
done
bash scripts/install-deps.sh || exit 1
B="${BUILD:-build}"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null || exit 1
cmake --build "$B" -j "${JOBS:-$(nproc)}" >/dev/null || { echo "build failed"; exit 1; }

report=$(mktemp)
trap 'rm -f "$report"' EXIT
export APOTHIX_RELIABILITY_REPORT="$report" QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8
# The long runs last longer than a test function's default five minutes.
export QTEST_FUNCTION_TIMEOUT=86400000
if [ $quick -eq 0 ]; then
    export APOTHIX_KILLS="${APOTHIX_KILLS:-1000}" APOTHIX_KILL_SPAN_MS="${APOTHIX_KILL_SPAN_MS:-2000}"
    export APOTHIX_POWER_CUTS="${APOTHIX_POWER_CUTS:-500}" APOTHIX_POWER_CUT_SPAN="${APOTHIX_POWER_CUT_SPAN:-6000}"
    export APOTHIX_CONTENTION_SECONDS="${APOTHIX_CONTENTION_SECONDS:-60}" APOTHIX_SYNC_KILLS="${APOTHIX_SYNC_KILLS:-200}"
    fuzz_seconds="${APOTHIX_FUZZ_SECONDS:-600}"
else
    fuzz_seconds="${APOTHIX_FUZZ_SECONDS:-15}"
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
begin=$(date +%s)
failed=0
fuzz_pid=""
fuzz_log="$B/reliability-fuzz.log"
fuzz() {
    local start
    start=$(date +%s)
    bash scripts/fuzz.sh --seconds "$fuzz_seconds" --jobs "$fuzz_jobs" --report "$report"
    local rc=$?
    echo "fuzzing: $(($(date +%s) - start)) s, load $(load)"
    return $rc
}
if [ $parallel -eq 1 ]; then
    fuzz >"$fuzz_log" 2>&1 &
    fuzz_pid=$!
fi
for t in test_pos_crash test_sync_crash test_restore_files test_power_cut test_contention test_hostile_files test_security test_fuzz_corpus test_backup_fuzz; do
    [ -x "$B/tests/$t" ] || continue
    start=$(date +%s)
    if "$B/tests/$t" >"$B/reliability-$t.log" 2>&1; then
        echo "$t: passed ($(($(date +%s) - start)) s, load $(load))"
    else
        echo "$t: FAILED ($(($(date +%s) - start)) s, load $(load), log $B/reliability-$t.log)"
        grep -E 'FAIL!|Loc:' "$B/reliability-$t.log" | head -6
        failed=1
    fi
    grep -h '^QINFO' "$B/reliability-$t.log" | sed 's/^QINFO *: /  /' | head -8
done
if [ -n "$fuzz_pid" ]; then
    wait "$fuzz_pid" || failed=1
    cat "$fuzz_log"
else
    fuzz || failed=1
fi
echo "whole run: $(($(date +%s) - begin)) s"

echo
status=$failed
for name in "kills" "power cuts" "inconsistencies" "acknowledged writes lost" "lock errors" "hostile files" \
    "hostile files mishandled" "fuzz executions" "fuzz findings"; do
    n=$(awk -F'|' -v k="$name" '$1 == k { s += $2 } END { print s + 0 }' "$report")
    echo "$name | $n"
    case "$name" in
    "inconsistencies" | "acknowledged writes lost" | "lock errors" | "hostile files mishandled" | "fuzz findings")
        [ "$n" -gt 0 ] && status=1 ;;
    esac
done
exit $status
