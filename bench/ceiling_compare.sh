#!/usr/bin/env bash
# zovo beside INN's reader server and beside the in-memory ceiling
# (bench/memory_server: the same article set held in memory, every reply one
# send), in one run: for each target the load_bench workloads ARTICLE and
# XOVER (chunks of 1,000) at C = 1, 8 and 64 with clients that acknowledge at
# once, and POST of ~1 KB at C = 1, 8 and 64 (not for the ceiling, which
# takes no posts), each with the server's CPU time per operation (--cpu);
# the targets are taken in turn in every round, so that each sees the same
# share of a busy machine. Prints two tables of the medians (the range when
# the rounds spread): operations per second, and server CPU microseconds per
# operation (per article, per overview line, per post).
#
# Usage (as root, for the INN peer): bench/ceiling_compare.sh [ROUNDS] [SECONDS]
# Environment: ZOVO (zovo builds as label=binary pairs, default
# "zovo=build-release/zovo"; e.g. ZOVO="before=OLD/zovo after=NEW/zovo"),
# INN=0 to leave INN out, ARTICLES (default 10000), WORKLOADS (some of
# article xover post, default all three), CLIENTS (default "1 8 64"),
# MEMORY_PORT (the ceiling's port, default 11130).
# zovo is started by load_bench on its generated spool for every run; INN is
# set up and torn down by bench/inn_peer.sh and loaded with the same article
# set by POST; its CPU is that of nnrpd and its per-connection children
# (innd, which files INN's posts, is not counted).
set -u
rounds=${1:-2} seconds=${2:-3}
with_inn=${INN:-1} articles=${ARTICLES:-10000}
workloads=${WORKLOADS:-article xover post} clients=${CLIENTS:-1 8 64}
memory_port=${MEMORY_PORT:-11130}
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build-release
bench=$build/load_bench
memory=$build/memory_server
zovo_builds=${ZOVO:-zovo=$build/zovo}
peer=$here/inn_peer.sh
inn_clear=${INN_CLEAR_PORT:-11120}
inn_run=${INN_PEER_DIR:-/tmp/zovo-inn-peer}/run
results=$(mktemp) memory_out=$(mktemp)
for tool in "$bench" "$memory"; do
    [ -x "$tool" ] || { echo "ceiling_compare: build $tool first (Release, in build-release/)" >&2; exit 1; }
done

memory_pid=
cleanup() {
    rm -f "$results" "$memory_out"
    [ -n "$memory_pid" ] && kill "$memory_pid" 2>/dev/null
    [ "$with_inn" = 1 ] && "$peer" stop >/dev/null
}
trap cleanup EXIT

# The ceiling lives for the whole run (bounded by its own lifetime).
# It prints its port once it listens (and ends at once if the port is taken).
"$memory" --port "$memory_port" --articles "$articles" --lifetime 3600 >"$memory_out" &
memory_pid=$!
for _ in $(seq 300); do
    grep -q '^port ' "$memory_out" || ! kill -0 "$memory_pid" 2>/dev/null && break
    sleep 0.1
done
grep -q '^port ' "$memory_out" || { echo "ceiling_compare: memory_server did not start" >&2; exit 1; }
if [ "$with_inn" = 1 ]; then
    "$peer" start >&2 || exit 1
    "$bench" --port "$inn_clear" --group local.test --articles "$articles" --load-by-post "$articles" \
        --workload connect --clients 1 --seconds 1 >&2 || { echo "ceiling_compare: loading INN failed" >&2; exit 1; }
fi

targets=""
for pair in $zovo_builds; do targets="$targets ${pair%%=*}"; done
[ "$with_inn" = 1 ] && targets="$targets inn"
targets="$targets memory"

# One load_bench run; records "target<TAB>measure<TAB>ops/s<TAB>µs/op<TAB>errors<TAB>p99 ms".
run() {  # target measure args...
    local target=$1 measure=$2 row rate cpu errors p99
    shift 2
    row=$("$bench" --cpu --seconds "$seconds" "$@" 2>/dev/null | grep '^| ' | grep -v '^| workload' | tail -1)
    if [ -z "$row" ]; then
        rate=n/a cpu=n/a p99=n/a errors="no result"
    else
        rate=$(echo "$row" | awk -F' [|] ' '{ print $3 }')
        p99=$(echo "$row" | awk -F' [|] ' '{ print $6 }')
        errors=$(echo "$row" | awk -F' [|] ' '{ print $7 }')
        cpu=$(echo "$row" | awk -F' [|] ' '{ split($8, a, " "); print a[1] }')
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$target" "$measure" "$rate" "$cpu" "$errors" "$p99" >>"$results"
    echo "$target $measure: $rate/s, $cpu µs/op ($errors)" >&2
}

for round in $(seq "$rounds"); do
    for target in $targets; do
        case $target in
            inn) where=(--port "$inn_clear" --group local.test --pid "$(cat "$inn_run/nnrpd-$inn_clear.pid")") ;;
            memory) where=(--port "$memory_port" --group bench --pid "$memory_pid") ;;
            *)
                for pair in $zovo_builds; do [ "${pair%%=*}" = "$target" ] && binary=${pair#*=}; done
                where=(--server "$binary" --articles "$articles")
                ;;
        esac
        echo "round $round: $target" >&2
        for workload in $workloads; do
            [ "$workload" = post ] && [ "$target" = memory ] && continue
            ack=(--quickack)
            [ "$workload" = post ] && ack=()
            for c in $clients; do
                run "$target" "$workload$c" "${where[@]}" "${ack[@]}" --workload "$workload" --clients "$c"
            done
        done
    done
done

awk -F'\t' -v targets="$targets" -v workloads="$workloads" -v clients="$clients" '
function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    lo = v[1]; hi = v[n]
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function fmt(x,    s, r) {
    if (x < 10) return sprintf("%.2f", x)
    if (x < 100) return sprintf("%.1f", x)
    s = sprintf("%.0f", x); r = ""
    while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
    return s r
}
function table(column, title,    k, i, key, text, row) {
    print ""
    row = "| " title " | "
    line = "|---|"
    for (i = 1; i <= nt; ++i) { row = row t[i] " | "; line = line "---|" }
    print row
    print line
    for (k = 1; k <= nm; ++k) {
        row = "| " m[k] " | "
        for (i = 1; i <= nt; ++i) {
            key = t[i] SUBSEP m[k]
            if (vals[column, key] == "") { row = row "- | "; continue }
            text = fmt(median(vals[column, key]))
            if (fmt(lo) != fmt(hi)) text = text " (" fmt(lo) "-" fmt(hi) ")"
            if (bad[key]) text = text " *"
            row = row text " | "
        }
        print row
    }
}
{
    key = $1 SUBSEP $2
    if ($3 != "n/a") vals[3, key] = vals[3, key] " " $3
    if ($4 != "n/a" && $4 != "") vals[4, key] = vals[4, key] " " $4
    if ($6 != "n/a" && $6 != "") vals[6, key] = vals[6, key] " " $6
    if ($5 != "none" && $5 != "") { bad[key] = 1; notes = notes "\n- " $1 ", " $2 ": " $5 }
}
END {
    nt = split(substr(targets, 2), t, " ")
    nw = split(workloads, w, " "); nc = split(clients, c, " "); nm = 0
    for (i = 1; i <= nw; ++i) for (j = 1; j <= nc; ++j) m[++nm] = w[i] c[j]
    table(3, "ops/s (ARTICLE: articles, XOVER: lines, POST: posts)")
    table(4, "server CPU µs per op")
    table(6, "p99 latency of one op, ms")
    if (notes != "") print "\n* errors in some runs:" notes
}
' "$results"
