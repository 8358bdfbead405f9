#!/usr/bin/env bash
# Runs the two single-client batch workloads (the pipelined downloader and the
# sequential poster) against two zovo builds and, if given, a peer server on a
# loopback port, alternating between them in every round so that each sees the
# same share of a busy machine.
# Usage: bench/batch_compare.sh BEFORE_BINARY AFTER_BINARY [ROUNDS] [LIMIT] [PEER_PORT PEER_GROUP]
# LIMIT (seconds, default 120) ends a batch that has not finished by then; its
# row says how many of the 10,000 were done. The peer's group must already hold
# the article set (load_bench --port P --group G --load-by-post 10000 ...).
# Prints one table row per run, labelled with the server and the round.
set -u
before=$1 after=$2 rounds=${3:-2} limit=${4:-120} peer_port=${5:-} peer_group=${6:-}
bench="$(dirname "$0")/../build-release/load_bench"
run() {  # label round args...
    local label=$1 round=$2; shift 2
    "$bench" --seconds "$limit" --count 10000 "$@" 2>/dev/null | grep -v '^| workload' | sed "s/^/| $label | $round /"
}
for round in $(seq 1 "$rounds"); do
    for target in before after peer; do
        case $target in
            before) where=(--server "$before") ;;
            after) where=(--server "$after") ;;
            peer) [ -n "$peer_port" ] || continue; where=(--port "$peer_port" --group "$peer_group") ;;
        esac
        run $target $round "${where[@]}" --workload pipeline --window 100
        run $target $round "${where[@]}" --workload pipeline --window 0
        run $target $round "${where[@]}" --workload seqpost
        run $target $round "${where[@]}" --workload seqpost --mixed
    done
done
