#!/usr/bin/env bash
# zovo over TLS beside zovo in clear and beside INN's reader server, in one
# run: for each of zovo in clear, zovo on its TLS port, zovo with STARTTLS,
# INN in clear and INN on its TLS port, the same load_bench workloads (ARTICLE
# at C = 1, 8 and 64, XOVER at C = 8, connect + greeting + QUIT at C = 8, which
# over TLS includes the handshake, and idle connections), taken in turn in
# every round so that each sees the same share of a busy machine. Prints one
# table of the medians (the range when the rounds spread), then the goals.
#
# Usage (as root, for the INN peer): bench/tls_compare.sh [ROUNDS] [SECONDS]
# Environment: ZOVO_IDLE (idle connections to zovo, default 1000), INN_IDLE
# (to INN, default 200: each is a process of its own, and its TLS ones open
# at about 10 a second), INN=0 to leave INN out, ARTICLES (default 10000),
# TARGETS (some of the five names above as the table calls them, e.g.
# TARGETS="zovo-clear inn-clear inn-tls").
# zovo is this tree's Release build (build-release/); INN is set up and torn
# down by bench/inn_peer.sh (its ports: see there), loaded with the same
# article set by POST.
set -u
rounds=${1:-2} seconds=${2:-5}
zovo_idle=${ZOVO_IDLE:-1000} inn_idle=${INN_IDLE:-200} with_inn=${INN:-1} articles=${ARTICLES:-10000}
here=$(cd "$(dirname "$0")" && pwd)
bench=$here/../build-release/load_bench
peer=$here/inn_peer.sh
inn_clear=${INN_CLEAR_PORT:-11120} inn_tls=${INN_TLS_PORT:-11563}
inn_run=${INN_PEER_DIR:-/tmp/zovo-inn-peer}/run
results=$(mktemp)
[ -x "$bench" ] || { echo "tls_compare: build $bench first (Release, in build-release/)" >&2; exit 1; }

cleanup() {
    rm -f "$results"
    [ "$with_inn" = 1 ] && "$peer" stop >/dev/null
}
if [ "$with_inn" = 1 ]; then
    "$peer" start >&2 || exit 1
    trap cleanup EXIT
    "$bench" --port "$inn_clear" --group local.test --articles "$articles" --load-by-post "$articles" \
        --workload connect --clients 1 --seconds 1 >&2 || { echo "tls_compare: loading INN failed" >&2; exit 1; }
else
    trap 'rm -f "$results"' EXIT
fi

targets="zovo-clear zovo-tls zovo-starttls"
[ "$with_inn" = 1 ] && targets="$targets inn-clear inn-tls"
targets=${TARGETS:-$targets}

# One load_bench run; records "target<TAB>measure<TAB>value<TAB>errors" from
# its row (ops/s, or for idle the memory per connection), or n/a when it
# printed none.
run() {  # target measure args...
    local target=$1 measure=$2 row value errors
    shift 2
    row=$("$bench" "$@" 2>/dev/null | grep '^| ' | grep -v '^| workload' | tail -1)
    if [ -z "$row" ]; then
        value=n/a errors="no result"
    elif [ "$measure" = idle ]; then
        value=$(echo "$row" | awk -F' [|] ' '{ split($6, a, " "); print a[1] }')
        errors=$(echo "$row" | awk -F' [|] ' '{ sub(/ \|$/, "", $7); print $7 }')
        case $value in unknown*|"") value=n/a ;; esac
    else
        value=$(echo "$row" | awk -F' [|] ' '{ print $3 }')
        errors=$(echo "$row" | awk -F' [|] ' '{ sub(/ \|$/, "", $7); print $7 }')
    fi
    printf '%s\t%s\t%s\t%s\n' "$target" "$measure" "$value" "$errors" >>"$results"
    echo "$target $measure: $value ($errors)" >&2
}

for round in $(seq "$rounds"); do
    for target in $targets; do
        case $target in
            zovo-clear) where=(--articles "$articles") idle=$zovo_idle ;;
            zovo-tls) where=(--articles "$articles" --tls) idle=$zovo_idle ;;
            zovo-starttls) where=(--articles "$articles" --starttls) idle=$zovo_idle ;;
            inn-clear) where=(--port "$inn_clear" --group local.test) idle=$inn_idle ;;
            inn-tls) where=(--port "$inn_tls" --group local.test --tls) idle=$inn_idle ;;
        esac
        pid=()
        case $target in
            inn-clear) pid=(--pid "$(cat "$inn_run/nnrpd-$inn_clear.pid")") ;;
            inn-tls) pid=(--pid "$(cat "$inn_run/nnrpd-$inn_tls.pid")") ;;
        esac
        echo "round $round: $target" >&2
        for c in 1 8 64; do
            run "$target" "article$c" "${where[@]}" --seconds "$seconds" --workload article --clients $c
        done
        run "$target" xover8 "${where[@]}" --seconds "$seconds" --workload xover --clients 8
        run "$target" connect8 "${where[@]}" --seconds "$seconds" --workload connect --clients 8
        run "$target" idle "${where[@]}" "${pid[@]}" --idle "$idle"
    done
done

# The table: for each measure and target the median of the rounds, with the
# range when there are several; a cell whose runs reported errors is marked.
awk -F'\t' -v targets="$targets" -v idle_zovo="$zovo_idle" -v idle_inn="$inn_idle" '
function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    lo = v[1]; hi = v[n]
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function fmt(x,    s, r) {
    if (x < 100) return sprintf("%.1f", x)
    s = sprintf("%.0f", x); r = ""
    while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
    return s r
}
{
    key = $1 SUBSEP $2
    if ($3 != "n/a") values[key] = values[key] " " $3
    if ($4 != "none" && $4 != "") { bad[key] = 1; notes = notes "\n- " $1 ", " $2 ": " $4 }
}
END {
    nt = split(targets, t, " ")
    split("article1 article8 article64 xover8 connect8 idle", m, " ")
    name["article1"] = "random ARTICLE, C = 1: art/s"
    name["article8"] = "random ARTICLE, C = 8: art/s"
    name["article64"] = "random ARTICLE, C = 64: art/s"
    name["xover8"] = "XOVER over the group, C = 8: lines/s"
    name["connect8"] = "connect + greeting (+ handshake) + QUIT, C = 8: sessions/s"
    name["idle"] = "idle connection (zovo " idle_zovo ", INN " idle_inn " open): KB each"
    header = "| what | "
    for (i = 1; i <= nt; ++i) header = header t[i] " | "
    print header "zovo-tls / zovo-clear | zovo-tls / inn-tls |"
    line = "|---|"
    for (i = 1; i <= nt + 2; ++i) line = line "---|"
    print line
    for (k = 1; k <= 6; ++k) {
        row = "| " name[m[k]] " | "
        for (i = 1; i <= nt; ++i) {
            key = t[i] SUBSEP m[k]
            if (values[key] == "") { cell[t[i]] = ""; row = row "n/a | "; continue }
            cell[t[i]] = median(values[key])
            text = fmt(cell[t[i]])
            if (fmt(lo) != fmt(hi)) text = text " (" fmt(lo) "-" fmt(hi) ")"
            if (bad[key]) text = text " *"
            row = row text " | "
        }
        r1 = cell["zovo-tls"] != "" && cell["zovo-clear"] > 0 ? sprintf("%.2fx", cell["zovo-tls"] / cell["zovo-clear"]) : "-"
        r2 = cell["zovo-tls"] != "" && cell["inn-tls"] > 0 ? sprintf("%.2fx", cell["zovo-tls"] / cell["inn-tls"]) : "-"
        print row r1 " | " r2 " |"
        for (i = 1; i <= nt; ++i) med[m[k], t[i]] = cell[t[i]]
    }
    print ""
    a = med["article8", "zovo-tls"]; c = med["article8", "zovo-clear"]; n = med["article8", "inn-tls"]
    h = med["connect8", "zovo-tls"]; hn = med["connect8", "inn-tls"]; id = med["idle", "zovo-tls"]
    goal("ARTICLE over TLS at C = 8 at least 0.6x zovo in clear", a != "" && c != "", a >= 0.6 * c)
    goal("ARTICLE over TLS at C = 8 at least 1.5x INN over TLS", a != "" && n != "", a >= 1.5 * n)
    goal("TLS sessions/s at least INN over TLS", h != "" && hn != "", h >= hn)
    goal("idle TLS connection at most 64 KB", id != "", id <= 64)
    if (notes != "") print "\n* errors in some runs:" notes
}
function goal(what, known, met) { print "- " what ": " (known ? (met ? "met" : "NOT met") : "not measured") }
' "$results"
