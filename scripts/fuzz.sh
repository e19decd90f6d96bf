#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each one for a while.
# Usage: bash scripts/fuzz.sh [--seconds N] [--jobs N] [--report FILE] [target ...]
#   --seconds N   time per target (default 20)
#   --jobs N      targets run at once (default 1)
#   --report F    appends "fuzz executions|n" and "fuzz findings|n" to F
# New inputs go to build-fuzz/corpus/<target>/; crashes, time-outs and memory blow-ups to
# build-fuzz/findings/<target>/. Copy a finding into tests/data/fuzz/<target>/ once it is fixed:
# the corpus test (test_fuzz_corpus) then runs it as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=20
jobs=1
report=""
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --report) report="$2"; shift 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done
bash scripts/install-deps.sh
B="${FUZZ_BUILD:-build-fuzz}"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DAPOTHIX_FUZZERS=ON -DAPOTHIX_BUILD_BENCH=OFF \
    "${launcher[@]}" >/dev/null
cmake --build "$B" --target fuzzers -j "${JOBS:-$(nproc)}" >"$B/fuzzers-build.log" 2>&1 || { tail -30 "$B/fuzzers-build.log"; exit 1; }
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$B"/fuzz/*; do
        if [ -f "$f" ] && [ -x "$f" ]; then targets+=("$(basename "$f")"); fi
    done
fi
# Targets that open a database keep it out of the build tree.
APOTHIX_HOME=$(mktemp -d)
export APOTHIX_HOME
trap 'rm -rf "$APOTHIX_HOME"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One target: its run, then "executions findings" in findings/<target>.count.
run_target() {
    local t="$1" corpus="$B/corpus/$1" found="$B/findings/$1" log="$B/findings/$1.log" start n k
    start=$(date +%s)
    # Findings of earlier runs were reported then; this run counts its own.
    rm -rf "$found"
    mkdir -p "$corpus" "$found"
    "$B/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -artifact_prefix="$found/" "$corpus" "tests/data/fuzz/$t" >"$log" 2>&1 || true
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
    k=$(find "$found" -type f | wc -l)
    echo "fuzz $t: ${n:-0} executions, $k findings ($(($(date +%s) - start)) s)"
    if [ "$k" -gt 0 ]; then grep -E 'ERROR|SUMMARY|runtime error|: [a-z_]+: ' "$log" | head -5 || true; fi
    echo "${n:-0} $k" >"$B/findings/$t.count"
}
mkdir -p "$B/findings"
running=0
for t in "${targets[@]}"; do
    rm -f "$B/findings/$t.count"
    if [ "$jobs" -le 1 ]; then
        run_target "$t"
        continue
    fi
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
done
wait
executions=0
findings=0
for t in "${targets[@]}"; do
    # A target that left no count ended abnormally: counted as a finding.
    if ! read -r n k <"$B/findings/$t.count"; then
        n=0
        k=1
        echo "fuzz $t: no result"
    fi
    executions=$((executions + n))
    findings=$((findings + k))
done
if [ -n "$report" ]; then
    echo "fuzz executions|$executions" >>"$report"
    echo "fuzz findings|$findings" >>"$report"
fi
[ "$findings" -eq 0 ]
