#!/bin/sh
# Two hosts on one machine: two network namespaces joined by a veth pair with private
# addresses, each with its own XDG data, config, cache and runtime folders.
#
#   two_hosts.sh setup NAME        create the pair (10.213.X.1 = host a, 10.213.X.2 = host b)
#   two_hosts.sh run NAME a|b CMD  run CMD as host a or b (environment below)
#   two_hosts.sh cleanup NAME      remove namespaces and folders (safe to repeat)
#   two_hosts.sh pair CMD_A CMD_B  setup, run both at once, cleanup; fails when either fails
#
# CMD sees WENDRO_HOST (a|b), WENDRO_OWN_ADDRESS, WENDRO_PEER_ADDRESS, WENDRO_INTERFACE and its
# own XDG_* folders. Without root (or without network namespaces) every command exits 77 after
# saying so, which CTest reports as skipped.
set -eu

SKIP=77
STATE_ROOT="${TMPDIR:-/tmp}/wendro-two-hosts"

skip_unless_able() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIPPED: the two-host harness needs root to create network namespaces" >&2
        exit $SKIP
    fi
    if ! command -v ip >/dev/null 2>&1; then
        echo "SKIPPED: the two-host harness needs iproute2 (ip)" >&2
        exit $SKIP
    fi
}

# A short tag (interface names are limited to 15 characters) and a subnet number from NAME and
# the state folder, so that two checkouts with their own TMPDIR can run the same case at once.
tag_of() { printf "%s|%s" "$STATE_ROOT" "$1" | cksum | cut -d" " -f1; }

setup() {
    name=$1
    skip_unless_able
    tag=$(tag_of "$name")
    short=$(printf '%s' "$tag" | cut -c1-6)
    subnet=$((tag % 250 + 1))
    state="$STATE_ROOT/$name"
    cleanup "$name" >/dev/null 2>&1 || true
    mkdir -p "$state"
    ns_a="wendro-a-$short"
    ns_b="wendro-b-$short"
    if_a="wa$short"
    if_b="wb$short"
    ip netns add "$ns_a" || { echo "SKIPPED: cannot create network namespaces here" >&2; exit $SKIP; }
    ip netns add "$ns_b"
    ip link add "$if_a" type veth peer name "$if_b"
    ip link set "$if_a" netns "$ns_a"
    ip link set "$if_b" netns "$ns_b"
    ip -n "$ns_a" addr add "10.213.$subnet.1/24" dev "$if_a"
    ip -n "$ns_b" addr add "10.213.$subnet.2/24" dev "$if_b"
    for pair in "$ns_a:$if_a" "$ns_b:$if_b"; do
        ns=${pair%%:*}
        dev=${pair#*:}
        ip -n "$ns" link set lo up
        ip -n "$ns" link set "$dev" up multicast on
        ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
    done
    for host in a b; do
        for dir in data config cache runtime; do
            mkdir -p "$state/$host/$dir"
        done
        chmod 0700 "$state/$host/runtime"
    done
    cat >"$state/env" <<ENV
ns_a=$ns_a
ns_b=$ns_b
if_a=$if_a
if_b=$if_b
addr_a=10.213.$subnet.1
addr_b=10.213.$subnet.2
ENV
    echo "two hosts ready: $ns_a ($if_a 10.213.$subnet.1) <-> $ns_b ($if_b 10.213.$subnet.2)"
}

run() {
    name=$1
    host=$2
    shift 2
    skip_unless_able
    state="$STATE_ROOT/$name"
    [ -f "$state/env" ] || { echo "SKIPPED: the two hosts '$name' were not set up" >&2; exit $SKIP; }
    . "$state/env"
    if [ "$host" = a ]; then
        ns=$ns_a dev=$if_a own=$addr_a peer=$addr_b
    else
        ns=$ns_b dev=$if_b own=$addr_b peer=$addr_a
    fi
    exec ip netns exec "$ns" env \
        WENDRO_HOST="$host" WENDRO_OWN_ADDRESS="$own" WENDRO_PEER_ADDRESS="$peer" WENDRO_INTERFACE="$dev" \
        XDG_DATA_HOME="$state/$host/data" XDG_CONFIG_HOME="$state/$host/config" \
        XDG_CACHE_HOME="$state/$host/cache" XDG_RUNTIME_DIR="$state/$host/runtime" \
        HOME="$state/$host" "$@"
}

cleanup() {
    name=$1
    state="$STATE_ROOT/$name"
    if [ -f "$state/env" ]; then
        . "$state/env"
        ip netns del "$ns_a" 2>/dev/null || true
        ip netns del "$ns_b" 2>/dev/null || true
    fi
    rm -rf "$state"
}

pair() {
    name="pair-$$"
    skip_unless_able
    trap 'cleanup "$name"' EXIT INT TERM
    setup "$name"
    "$0" run "$name" a sh -c "$1" &
    pid_a=$!
    "$0" run "$name" b sh -c "$2" &
    pid_b=$!
    status=0
    wait "$pid_a" || status=1
    wait "$pid_b" || status=1
    exit $status
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
setup) setup "$@" ;;
run) run "$@" ;;
cleanup) cleanup "$@" ;;
pair) pair "$@" ;;
*)
    echo "usage: $0 setup|run|cleanup|pair ..." >&2
    exit 2
    ;;
esac
