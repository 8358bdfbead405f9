#!/usr/bin/env bash
# Runs the load_bench workloads against two zovo builds, alternating between
# them in every round so that both see the same share of a busy machine.
# Usage: bench/compare.sh BEFORE_BINARY AFTER_BINARY [ROUNDS] [SECONDS]
# Prints one table row per run, labelled with the build and the round.
set -u
before=$1 after=$2 rounds=${3:-2} seconds=${4:-3}
bench="$(dirname "$0")/../build-release/load_bench"
run() {  # label round args...
    local label=$1 round=$2; shift 2
    "$bench" --seconds "$seconds" "$@" 2>/dev/null | grep -v '^| workload' | sed "s/^/| $label | $round /"
}
for round in $(seq 1 "$rounds"); do
    for build in before after; do
        bin=$before; [ $build = after ] && bin=$after
        for c in 1 8 64; do
            run $build $round --server "$bin" --workload article --clients $c
            run $build $round --server "$bin" --workload article --clients $c --quickack
            run $build $round --server "$bin" --workload xover --clients $c
            run $build $round --server "$bin" --workload xover --clients $c --set 'cache_size:16000 8000 8000'
            run $build $round --server "$bin" --workload post --clients $c
        done
        run $build $round --server "$bin" --workload connect --clients 8
        run $build $round --server "$bin" --idle 64
        run $build $round --server "$bin" --idle 1000
        run $build $round --server "$bin" --idle 5000
        run $build $round --server "$bin" --articles 1 --load-by-post 300 --workload connect --clients 1
    done
done
