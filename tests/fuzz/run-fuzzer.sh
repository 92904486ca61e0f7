#!/usr/bin/env bash
# Runs one libFuzzer harness for ctest (tests/fuzz/CMakeLists.txt).
#
#   run-fuzzer.sh replay FUZZER WORKDIR MAX_LEN SEED_DIR...
#       every file in the seed folders, once each; fails on the first input
#       that crashes, hangs (-timeout) or runs out of memory.
#   run-fuzzer.sh fuzz FUZZER WORKDIR MAX_LEN SEED_DIR...
#       fuzzes for $KESTRINE_FUZZ_SECONDS (default 20) from the seeds; new
#       inputs go to WORKDIR/corpus, never to the source tree, and a crash
#       leaves its input in WORKDIR/artifacts. Reaching the time limit is a
#       pass: only a crash, a hang or running out of memory fails.
#
# Longer runs: see docs/testing.md.
set -euo pipefail

mode=$1 fuzzer=$2 workdir=$3 max_len=$4
shift 4
seconds=${KESTRINE_FUZZ_SECONDS:-20}
supp=${KESTRINE_SANITIZE_DIR:-$(dirname "$0")/../sanitize}

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp}

mkdir -p "$workdir/artifacts" "$workdir/corpus"
limits=(-timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -artifact_prefix="$workdir/artifacts/")

case $mode in
  replay)
    inputs=()
    for dir in "$@"; do
      [ -d "$dir" ] || continue
      while IFS= read -r -d '' f; do inputs+=("$f"); done \
        < <(find "$dir" -type f ! -name 'README*' -print0 | sort -z)
    done
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "no inputs to replay"
      exit 0
    fi
    echo "replaying ${#inputs[@]} inputs"
    # Listed files are run once each, whatever their length.
    exec "$fuzzer" "${limits[@]}" "${inputs[@]}"
    ;;
  fuzz)
    seeds=()
    for dir in "$@"; do
      [ -d "$dir" ] && seeds+=("$dir")
    done
    exec "$fuzzer" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      "$workdir/corpus" "${seeds[@]}"
    ;;
  *)
    echo "usage: $0 replay|fuzz FUZZER WORKDIR MAX_LEN SEED_DIR..." >&2
    exit 2
    ;;
esac
