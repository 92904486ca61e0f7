#!/bin/bash
# The figures of docs/performance.md on direct connections: dbus_bench and
# server_bench, first on the machine as it is, then with both cores kept busy
# by two busy loops this script starts and ends.
#
# Each ratio's two benchmarks run in one process with their repetitions
# interleaved in random order (--benchmark_enable_random_interleaving), nine
# repetitions each: a figure and its floor are measured side by side, so a
# change in the machine's load during the run weighs on both alike. Every
# repetition and the median are shown; the range is the lowest to the
# highest repetition. The scans (one server and data port each, started
# afresh for every switch) run three repetitions one after another.
#   bash bench/direct_figures.sh [build folder]
set -u
build=${1:-build}
paired=(--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.3)

shown() {
    grep -E '^BM_' | grep -vE '_(mean|stddev|cv) '
}

run() {
    echo "== $1; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$build/bench/dbus_bench" "${paired[@]}" --benchmark_filter='SocketPair|Direct' 2>&1 | shown
    "$build/bench/dbus_bench" "${paired[@]}" --benchmark_filter='BM_BareSdBus|BM_LateBound' 2>&1 | shown
    "$build/bench/server_bench" "${paired[@]}" --benchmark_filter='BM_BareRoundTrip|BM_MeasuredPoint' 2>&1 | shown
    "$build/bench/server_bench" "${paired[@]}" --benchmark_filter='BM_DirectBareRoundTrip|BM_DirectMeasuredPoint' 2>&1 | shown
    "$build/bench/server_bench" --benchmark_repetitions=3 \
        --benchmark_filter='BM_ScanPoints/|BM_ScanPointsPythonDataPort|BM_DirectScanPoints' 2>&1 | shown
}

# Median and range of every benchmark in each part, from the repetitions.
summary() {
    awk '/^==/ { part++; next }
        /_median/ || !/^BM_/ { next }
        {
            name = $1; sub(/\/(real_time|min_time).*/, "", name)
            v = $2 " " $3
            if (match($0, /points_per_second=[0-9.]+k/)) v = substr($0, RSTART + 18, RLENGTH - 19) "k points/s"
            key = part "|" name
            if (!(key in count)) keys[++n] = key
            values[key, ++count[key]] = v
        }
        END {
            for (i = 1; i <= n; i++) {
                key = keys[i]; m = count[key]
                for (a = 1; a <= m; a++) sorted[a] = values[key, a]
                for (a = 2; a <= m; a++)
                    for (b = a; b > 1 && sorted[b] + 0 < sorted[b - 1] + 0; b--) {
                        t = sorted[b]; sorted[b] = sorted[b - 1]; sorted[b - 1] = t
                    }
                split(key, kp, "|")
                printf "%s  %-45s median %s  (%s to %s, %d repetitions)\n", kp[1] == 1 ? "as is" : "busy ", kp[2],
                       sorted[int((m + 1) / 2)], sorted[1], sorted[m], m
            }
        }' "$1"
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
run "as the machine is" | tee -a "$out"
pids=()
for _ in 1 2; do
    ( while :; do :; done ) &
    pids+=($!)
done
trap 'kill "${pids[@]}" 2>/dev/null; rm -f "$out"' EXIT
run "both cores busy (two busy loops)" | tee -a "$out"
kill "${pids[@]}" 2>/dev/null
echo "== done; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== summary"
summary "$out"
