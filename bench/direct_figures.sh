#!/bin/bash
# The figures of docs/performance.md on direct connections: dbus_bench and
# server_bench, each repeated three times (every repetition and the median
# shown: the range is the lowest to the highest repetition), first on the
# machine as it is, then with both cores kept busy by two busy loops this
# script starts and ends.
#   bash bench/direct_figures.sh [build folder]
set -u
build=${1:-build}
reps=(--benchmark_repetitions=3)

run() {
    echo "== $1; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$build/bench/dbus_bench" "${reps[@]}" --benchmark_min_time=1 2>&1 | grep -E '^BM_' | grep -vE '_(mean|stddev|cv) '
    "$build/bench/server_bench" "${reps[@]}" \
        --benchmark_filter='BM_BareRoundTrip|BM_MeasuredPoint|BM_ScanPoints/|BM_ScanPointsPythonDataPort|BM_Direct' 2>&1 \
        | grep -E '^BM_' | grep -vE '_(mean|stddev|cv) '
}

run "as the machine is"
pids=()
for _ in 1 2; do
    ( while :; do :; done ) &
    pids+=($!)
done
trap 'kill "${pids[@]}" 2>/dev/null' EXIT
run "both cores busy (two busy loops)"
echo "== done; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
