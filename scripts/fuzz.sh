#!/usr/bin/env bash
# Runs the fuzzers of a ZELMAR_FUZZ build (make fuzz), each for FUZZ_SECONDS
# (180 by default), FUZZ_JOBS of them at once (3 by default); names given
# after the build folder pick some: scripts/fuzz.sh build/fuzz url json.
# Each works on a corpus of its own in <build>/fuzz-work/<name>/corpus, which
# starts from fuzz/corpus/<name> and fuzz/crashes/<name> and grows from run to
# run. An input that breaks a target lands beside it as crash-*, leak-*,
# timeout-* or oom-*: mend the fault, then keep the input in
# fuzz/crashes/<name>/ so that `make test` replays it from then on.
set -uo pipefail
build=${1:-build/fuzz}
shift || true
seconds=${FUZZ_SECONDS:-180}
jobs=${FUZZ_JOBS:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
# Targets that write files (the offline cache's) run many times faster on a
# file system in memory.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for program in "$build"/fuzz/fuzz_*; do
        [ -x "$program" ] && names+=("$(basename "$program" | sed 's/^fuzz_//')")
    done
fi
if [ ${#names[@]} -eq 0 ]; then
    echo "no fuzzers in $build/fuzz: build them with make fuzz" >&2
    exit 1
fi

run_one() {
    local name=$1 work="$build/fuzz-work/$1"
    mkdir -p "$work/corpus"
    local inputs=("$work/corpus")
    for folder in "$root/fuzz/corpus/$name" "$root/fuzz/crashes/$name"; do
        [ -d "$folder" ] && inputs+=("$folder")
    done
    local dict=()
    [ -f "$root/fuzz/$name.dict" ] && dict=("-dict=$root/fuzz/$name.dict")
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" "${dict[@]}" "${inputs[@]}" >"$work/log" 2>&1
    local rc=$?
    local found
    found=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) | sort)
    if [ $rc -eq 0 ] && [ -z "$found" ]; then
        echo "$name: fine ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | grep -o '[0-9]*$') runs)"
    else
        echo "$name: FOUND (exit $rc), see $work/log"
        [ -n "$found" ] && echo "$found" | sed 's/^/    /'
        return 1
    fi
}

status=0
running=0
for name in "${names[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_one "$name" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
