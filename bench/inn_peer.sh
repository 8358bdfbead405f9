#!/usr/bin/env bash
# Runs the installed INN (the Debian inn2 package) as a peer for load_bench,
# on loopback only: innd takes the posts, and two nnrpd daemons serve the
# readers, one in clear and one on a port where every connection starts with
# the TLS handshake. Everything lives in a directory of its own (the package's
# /etc/news and /var/lib/news are only read, never changed): a copy of the
# package's configuration with its own paths, an empty spool, the group
# local.test, and a self-signed EC P-256 pair made for the run (the same kind
# of key load_bench gives zovo).
#
# Usage (as root; the servers run as the user news):
#   bench/inn_peer.sh start   set up and start; prints the ports and pids
#   bench/inn_peer.sh stop    stop the three servers and remove the directory
#   bench/inn_peer.sh status  what runs, and the articles in the group
# Environment: INN_PEER_DIR (default /tmp/zovo-inn-peer), INN_FEED_PORT
# (innd, default 11119), INN_CLEAR_PORT (nnrpd, default 11120), INN_TLS_PORT
# (nnrpd over TLS, default 11563), INN_SMALL_CA_STORE=1: the TLS daemon's
# default trust store is its own certificate instead of the system's CA
# bundle (nnrpd sets up TLS in each connection's process, and reading the
# bundle takes most of its time there; it verifies no client here, so this
# changes only its speed).
#
# Load the article set with load_bench, e.g.
#   build-release/load_bench --port 11120 --group local.test --load-by-post 10000 --workload connect --seconds 1
#
# Settings that differ from the package's: artcutoff 0 (the benchmark's
# articles carry a fixed date in the past, which innd would refuse as too
# old) and nnrpdloadlimit 0 (nnrpd would refuse readers while the machine's
# load average is high, as it is during the runs); -n on nnrpd (no name look-up
# of the client's address).
set -eu

dir=${INN_PEER_DIR:-/tmp/zovo-inn-peer}
feed_port=${INN_FEED_PORT:-11119}
clear_port=${INN_CLEAR_PORT:-11120}
tls_port=${INN_TLS_PORT:-11563}
bin=/usr/lib/news/bin
group=local.test
conf=$dir/etc/inn.conf

as_news() { runuser -u news -- env INNCONF="$conf" "$@"; }

pid_of() {  # file: the pid it holds, if that process still runs
    local pid
    [ -f "$1" ] || return 1
    pid=$(cat "$1")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

wait_listen() {  # port: waits up to 10 s for a listener on 127.0.0.1:port
    for _ in $(seq 100); do
        ss -Hltn "sport = :$1" | grep -q . && return 0
        sleep 0.1
    done
    echo "inn_peer: nothing listens on port $1" >&2
    return 1
}

setup() {
    [ "$(id -u)" = 0 ] || { echo "inn_peer: run as root (the servers run as news)" >&2; exit 1; }
    [ -x $bin/nnrpd ] && [ -x $bin/innd ] || { echo "inn_peer: INN is not installed" >&2; exit 1; }
    if [ -e "$dir" ]; then
        echo "inn_peer: $dir exists; run '$0 stop' first" >&2
        exit 1
    fi
    mkdir -p "$dir"/{etc,db,run,log,http} "$dir"/spool/{articles,overview,incoming/tmp,outgoing,archive,innfeed}
    cp -a /etc/news/. "$dir/etc/"
    # The package's settings with every path moved into this directory, and the
    # changes this peer needs (inn.conf takes each key once, so the package's
    # lines for these keys are left out).
    cat >"$dir/changes" <<EOF
# Benchmark peer (bench/inn_peer.sh)
domain:                 bench.local
pathhost:               bench.local
server:                 127.0.0.1
port:                   $feed_port
bindaddress:            127.0.0.1
pathetc:                $dir/etc
pathdb:                 $dir/db
pathrun:                $dir/run
pathlog:                $dir/log
pathhttp:               $dir/http
pathspool:              $dir/spool
patharticles:           $dir/spool/articles
pathoverview:           $dir/spool/overview
pathincoming:           $dir/spool/incoming
pathtmp:                $dir/spool/incoming/tmp
pathoutgoing:           $dir/spool/outgoing
patharchive:            $dir/spool/archive
artcutoff:              0
nnrpdloadlimit:         0
doinnwatch:             false
tlscapath:              $dir/etc
tlscertfile:            $dir/etc/cert.pem
tlskeyfile:             $dir/etc/key.pem
EOF
    local keys
    keys=$(sed -n 's/^\([a-z0-9]*\):.*/\1/p' "$dir/changes" | paste -sd'|')
    grep -Ev "^($keys):" /etc/news/inn.conf | cat - "$dir/changes" >"$conf"
    rm "$dir/changes"
    cat >"$dir/etc/readers.conf" <<EOF
auth "bench" {
    hosts: "127.0.0.1, ::1, localhost"
    default: "<bench>"
}
access "bench" {
    users: "<bench>"
    newsgroups: "*"
    access: RPA
}
EOF
    # The groups: the package's control groups and junk, and the one to read.
    cat >"$dir/db/active" <<EOF
control 0000000000 0000000001 n
control.cancel 0000000000 0000000001 n
junk 0000000000 0000000001 n
$group 0000000000 0000000001 y
EOF
    printf '%s\tBenchmark group.\n' "$group" >"$dir/db/newsgroups"
    touch "$dir/db/active.times" "$dir/db/history"
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -subj /CN=bench.local -keyout "$dir/etc/key.pem" -out "$dir/etc/cert.pem" 2>/dev/null)
    chown -R news:news "$dir"
    chmod 600 "$dir/etc/key.pem"
    (cd "$dir/db" && as_news $bin/makedbz -i -o)
}

start() {
    setup
    as_news $bin/innd
    wait_listen "$feed_port"
    as_news $bin/nnrpd -D -n -4 127.0.0.1 -p "$clear_port"
    if [ "${INN_SMALL_CA_STORE:-0}" = 1 ]; then
        # OpenSSL's default trust store for this daemon holds only the
        # server's own certificate (see the head of this file).
        mkdir -p "$dir/etc/ca"
        chown news:news "$dir/etc/ca"
        as_news SSL_CERT_FILE="$dir/etc/cert.pem" SSL_CERT_DIR="$dir/etc/ca" \
            $bin/nnrpd -D -n -4 127.0.0.1 -p "$tls_port" -S
    else
        as_news $bin/nnrpd -D -n -4 127.0.0.1 -p "$tls_port" -S
    fi
    wait_listen "$clear_port"
    wait_listen "$tls_port"
    status
}

status() {
    echo "innd: port $feed_port, pid $(pid_of "$dir/run/innd.pid" || echo none)"
    echo "nnrpd: port $clear_port, pid $(pid_of "$dir/run/nnrpd-$clear_port.pid" || echo none)"
    echo "nnrpd over TLS: port $tls_port, pid $(pid_of "$dir/run/nnrpd-$tls_port.pid" || echo none)"
    echo "listening: $(ss -Hltn | awk '{print $4}' | grep -E ":($feed_port|$clear_port|$tls_port)\$" | sort | tr '\n' ' ')"
    [ -f "$dir/db/active" ] && grep "^$group " "$dir/db/active" || true
}

stop() {
    local pid
    for port in "$clear_port" "$tls_port"; do
        # The daemon's children serve connections still open; they end with them.
        if pid=$(pid_of "$dir/run/nnrpd-$port.pid"); then kill "$pid"; fi
    done
    if pid=$(pid_of "$dir/run/innd.pid"); then
        as_news $bin/ctlinnd -s -t 20 shutdown "benchmark over" || kill "$pid"
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    case $dir in /tmp/?*) rm -rf "$dir" ;; *) echo "inn_peer: left $dir in place" ;; esac
}

case ${1:-} in
    start) start ;;
    stop) stop ;;
    status) status ;;
    *) sed -n '2,/^set -eu/p' "$0" | sed -n 's/^# \{0,1\}//p' >&2; exit 2 ;;
esac
