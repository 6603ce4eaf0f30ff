#!/usr/bin/env bash
# tests/netfault/run.sh --serverd PATH --client PATH SCENARIO
#
# The two programs on two hosts of their own: orvex-serverd --simulate=storage
# in one network namespace, orvex-client-cli --simulate in another, joined by
# a real link that this script then breaks:
#   partition  all traffic dropped for 12 s during a transfer, longer than
#              the resume's grace period: the keep-alive and the grace end the
#              attach on both sides within their bound, nothing stays
#              attached, and the next client attaches and verifies a transfer
#   delay      100 ms +- 20 ms on the link, one way (server to client, as
#              netem on one interface would): 64 MiB through the storage
#              device verify
#   loss       2 % of the frames lost on each direction: 64 MiB verify
#   resume     a transfer through three 2 s partitions, each one long enough
#              for both keep-alives to find the connection lost: the client
#              reconnects and resumes every time, nothing is detached on
#              either side, and every byte verifies
#   reattach   a partition longer than the resume's grace period, with
#              --reconnect: the attach ends on both sides as without resume,
#              and after the heal the client attaches the device again and
#              verifies a transfer through it
#
# Exit 77 (a skip for CTest) where namespaces, taps or the tools are missing.
# Every namespace, interface and process the script made is removed on exit,
# whatever the outcome.
set -euo pipefail

serverd= client=
while [[ $# -gt 1 ]]; do
  case $1 in
    --serverd) serverd=$2; shift 2 ;;
    --client) client=$2; shift 2 ;;
    *) break ;;
  esac
done
scenario=${1:-}
case $scenario in partition|delay|loss|resume|reattach) ;; *)
  echo "usage: $0 --serverd PATH --client PATH partition|delay|loss|resume|reattach" >&2; exit 2 ;;
esac
[[ -x $serverd && -x $client ]] || { echo "netfault: the programs are missing: '$serverd' '$client'" >&2; exit 2; }

skip() { echo "SKIP: $*"; exit 77; }

# Keep-alive timings of both programs (ORVEX_TEST_KEEPALIVE_*): a round every
# second, a second's wait for each answer, the programs' 3 misses in a row.
# A lost connection is found within one interval plus three waits.
keepalive_ms=1000 keepalive_wait_ms=1000
readonly keepalive_misses=3
# How long both programs hold a lost connection's attaches for a resume
# (ORVEX_TEST_RESUME_GRACE_MS), and the client's first reconnect backoff.
grace_ms=2000 reconnect_ms=500
# Scheduling and the last retransmissions on a busy machine, on top of that.
readonly keepalive_slack_ms=3000
readonly partition_s=12
# resume: the cuts, each shorter than the grace period by far, and the bytes
# the transfer moves: enough that it is still running at the last cut.
readonly cut_s=2 cuts=3 resume_bytes=$((384 << 20))
# reattach: enough bytes that the first attach is still moving them at the
# partition, few enough that the second attach's transfer ends soon.
readonly reattach_bytes=$((256 << 20))
readonly delay_ms=100 jitter_ms=20 loss_percent=2
readonly server_ip=10.231.7.1 client_ip=10.231.7.2

[[ $(id -u) -eq 0 ]] || skip "network namespaces need root"
for tool in ip nft vde_switch wirefilter ping; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh: iproute2, nftables, vde-switch, vde-wirefilter, iputils-ping)"
done
[[ -c /dev/net/tun ]] || skip "/dev/net/tun is missing: no tap devices"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-netfault-XXXXXX")
tag=onf$$
ns_server=$tag-server ns_client=$tag-client
made_namespaces=()

cleanup() {
  local rc=$? ns pid
  set +e
  for ns in "${made_namespaces[@]}"; do
    # Every process this run started lives in one of its namespaces.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in "${made_namespaces[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [[ -z $(ip netns pids "$ns" 2>/dev/null) ]] && break
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null
  done
  if [[ $rc -ne 0 && $rc -ne 77 ]]; then
    for f in "$work"/*.out "$work"/*.log; do
      [[ -f $f ]] || continue
      echo "== $(basename "$f")"
      sed 's/^/  /' "$f"
    done
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# What an earlier run left when it was killed outright (a CTest time-out): its
# namespaces carry its process id.
for ns in $(ip netns list 2>/dev/null | sed -n 's/^\(onf[0-9]*-[a-z]*\).*/\1/p'); do
  owner=${ns#onf}; owner=${owner%%-*}
  [[ -d /proc/$owner ]] && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  sleep 0.2
  ip netns del "$ns" 2>/dev/null || true
done

fail() { echo "FAILED: $*" >&2; exit 1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

make_namespace() {
  ip netns add "$1" 2>"$work/netns.log" || skip "cannot make a network namespace: $(cat "$work/netns.log")"
  made_namespaces+=("$1")
  ip -n "$1" link set lo up
}

# Waits until an interface exists in a namespace; fails after $3 seconds.
wait_link() {
  local ns=$1 dev=$2 seconds=$3
  for ((i = 0; i < seconds * 10; i++)); do
    ip -n "$ns" link show "$dev" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# The link: a tap on each host; the server's is a port of a vde hub, the
# client's is plugged into that hub through wirefilter, which delays or drops
# frames (the kernel here has no netem).
make_link() {
  local filter=("$@")
  make_namespace "$ns_server"
  make_namespace "$ns_client"
  in_ns "$ns_server" vde_switch --daemon --hub --tap nfs0 --sock "$work/hub" \
    </dev/null >"$work/vde_switch.log" 2>&1 || skip "vde_switch could not start: $(cat "$work/vde_switch.log")"
  wait_link "$ns_server" nfs0 10 || skip "vde_switch made no tap: $(cat "$work/vde_switch.log")"
  # wirefilter ends when its standard input does; the sleep holds it open.
  in_ns "$ns_client" setsid -f sh -c "sleep infinity | exec wirefilter -v '$work/hub:tap://nfc0' ${filter[*]}" \
    </dev/null >"$work/wirefilter.log" 2>&1
  wait_link "$ns_client" nfc0 10 || skip "wirefilter made no tap: $(cat "$work/wirefilter.log")"
  ip -n "$ns_server" addr add "$server_ip/24" dev nfs0
  ip -n "$ns_client" addr add "$client_ip/24" dev nfc0
  ip -n "$ns_server" link set nfs0 up
  ip -n "$ns_client" link set nfc0 up
  in_ns "$ns_client" ping -c 1 -W 5 -q "$server_ip" >/dev/null 2>&1 ||
    in_ns "$ns_client" ping -c 3 -W 5 -q "$server_ip" >"$work/ping.log" 2>&1 ||
    fail "no traffic crosses the link"
}

# Drops every packet from the peer on arrival, on both hosts: a partition.
partition() {
  in_ns "$ns_server" nft add table inet netfault
  in_ns "$ns_server" nft "add chain inet netfault input { type filter hook input priority 0; }"
  in_ns "$ns_server" nft add rule inet netfault input ip saddr "$client_ip" counter drop
  in_ns "$ns_client" nft add table inet netfault
  in_ns "$ns_client" nft "add chain inet netfault input { type filter hook input priority 0; }"
  in_ns "$ns_client" nft add rule inet netfault input ip saddr "$server_ip" counter drop
}

heal() {
  in_ns "$ns_server" nft delete table inet netfault
  in_ns "$ns_client" nft delete table inet netfault
}

dropped_packets() {
  in_ns "$1" nft list table inet netfault | sed -n 's/.*counter packets \([0-9]*\) .*/\1/p' | head -1
}

# Runs a program in a namespace with its own temporary home, in the background.
start_in_ns() {
  local ns=$1 home=$2 out=$3
  shift 3
  ip netns exec "$ns" env XDG_CONFIG_HOME="$work/$home/config" XDG_DATA_HOME="$work/$home/data" \
    XDG_STATE_HOME="$work/$home/state" ORVEX_TEST_KEEPALIVE_MS=$keepalive_ms \
    ORVEX_TEST_KEEPALIVE_WAIT_MS=$keepalive_wait_ms ORVEX_TEST_DISCONNECT_WAIT_MS=2000 \
    ORVEX_TEST_RESUME_GRACE_MS=$grace_ms ORVEX_TEST_RECONNECT_MS=$reconnect_ms \
    ORVEX_TEST_RESPONSE_MS=10000 ORVEX_SIM_KEYBOARD_INTERVAL_MS=0 "$@" >"$out" 2>"$out.log" </dev/null &
}

# Waits until the file has a line containing the text; fails after $3 seconds.
wait_for() {
  local file=$1 text=$2 seconds=$3
  for ((i = 0; i < seconds * 20; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no \"$text\" in $(basename "$file") within $seconds s"
}

# Waits for a background program to end; its exit code in $exit_code. Fails after $2 seconds.
wait_exit() {
  local pid=$1 seconds=$2
  for ((i = 0; i < seconds * 20; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      exit_code=0; wait "$pid" || exit_code=$?
      return 0
    fi
    sleep 0.05
  done
  fail "$3 did not end within $seconds s"
}

stop() {
  local pid=$1 name=$2
  kill -TERM "$pid"
  wait_exit "$pid" 20 "$name"
  [[ $exit_code -eq 0 ]] || fail "$name ended with $exit_code after SIGTERM"
}

start_server() {
  start_in_ns "$ns_server" server "$work/server.out" "$serverd" --simulate=storage --share-all --port=0
  server_pid=$!
  wait_for "$work/server.out" "listening on port " 30
  port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/server.out" | head -1)
  wait_for "$work/server.out" "device 0 shared as id" 30
  server_addr=$server_ip:$port
}

# The storage driver's result line of a client's output, which must say passed.
check_storage_passed() {
  local out=$1 line
  line=$(grep -F -- " storage: state=" "$out" | head -1)
  [[ $line == *" passed"* ]] || fail "the storage transfer did not verify: $line"
  echo "  $line"
}

# A client that attaches the storage device, moves $1 bytes through it and verifies them.
transfer() {
  local bytes=$1 name=$2 seconds=$3 chunk=${4:-65536} started
  started=$(now_ms)
  start_in_ns "$ns_client" "$name" "$work/$name.out" "$client" --server="$server_addr" --simulate --attach=all \
    --storage-bytes="$bytes" --storage-chunk="$chunk"
  local pid=$!
  wait_for "$work/$name.out" " storage: state=" "$seconds"
  echo "  $name: $((bytes >> 20)) MiB written and read back in $(( $(now_ms) - started )) ms"
  check_storage_passed "$work/$name.out"
  stop "$pid" "$name"
}

# Waits until the file has at least $3 lines containing the text; fails after $4 seconds.
wait_count() {
  local file=$1 text=$2 count=$3 seconds=$4 n
  for ((i = 0; i < seconds * 20; i++)); do
    n=$(grep -cF -- "$text" "$file" 2>/dev/null) || true
    ((${n:-0} >= count)) && return 0
    sleep 0.05
  done
  fail "not $count times \"$text\" in $(basename "$file") within $seconds s"
}

sleep_ms() { (($1 > 0)) && sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; return 0; }

# Starts a client that attaches the storage device and moves $2 bytes through
# it, with the options after the first two; its process id in $client_pid.
start_transfer_client() {
  local name=$1 bytes=$2
  shift 2
  start_in_ns "$ns_client" "$name" "$work/$name.out" "$client" --server="$server_addr" --simulate --attach=all \
    --storage-bytes="$bytes" "$@"
  client_pid=$!
  wait_for "$work/$name.out" "attached as serial" 30
  wait_for "$work/server.out" "device 0 attached by $client_ip" 10
}

# Partitions the link for partition_s seconds, longer than the keep-alive and
# the grace period together: both programs must end the attach within that
# bound, after the client has tried to resume. The client's output is $1.
partition_for_good() {
  local out=$1 broken
  local lost_bound_ms=$((keepalive_ms + keepalive_misses * keepalive_wait_ms))
  local given_up_bound_ms=$((lost_bound_ms + grace_ms))
  partition
  broken=$(now_ms)
  echo "  partition at $(date -u +%T.%N | cut -c1-12) for $partition_s s; keep-alive bound ${lost_bound_ms} ms," \
    "grace ${grace_ms} ms"
  wait_for "$out" "server $server_addr reconnecting" $(((lost_bound_ms + keepalive_slack_ms + 999) / 1000))
  local reconnecting_ms=$(($(now_ms) - broken))
  local limit_s=$(((given_up_bound_ms + keepalive_slack_ms + 999) / 1000))
  wait_for "$work/server.out" "device 0 available" "$limit_s"
  local server_ms=$(($(now_ms) - broken))
  wait_for "$out" "server $server_addr given up" "$limit_s"
  wait_for "$out" "server $server_addr lost" "$limit_s"
  local client_ms=$(($(now_ms) - broken))
  echo "  client reconnecting after $reconnecting_ms ms; server freed the device after $server_ms ms," \
    "client lost the server after $client_ms ms"
  ((server_ms <= given_up_bound_ms + keepalive_slack_ms)) || fail "the server kept the attach $server_ms ms"
  ((client_ms <= given_up_bound_ms + keepalive_slack_ms)) || fail "the client kept the attach $client_ms ms"
  # What the client printed, in this order, and the server held the device meanwhile.
  [[ $(grep -E "^server $server_addr (reconnecting|resumed|given up|lost)$" "$out" | tr '\n' '|') == \
    "server $server_addr reconnecting|server $server_addr given up|server $server_addr lost|" ]] ||
    fail "the client did not print reconnecting, given up and lost, in this order, once each"
  grep -qF "device 0 attached by $client_ip, held while it reconnects" "$work/server.out" ||
    fail "the server did not hold the device for the lost client"
  grep -F -- " storage: state=" "$out" | grep -qF " passed" && fail "a broken transfer was reported passed"
  dropped_server=$(dropped_packets "$ns_server") dropped_client=$(dropped_packets "$ns_client")
  ((dropped_server > 0 && dropped_client > 0)) ||
    fail "the partition dropped nothing (server $dropped_server, client $dropped_client packets)"
  sleep_ms $((partition_s * 1000 - ($(now_ms) - broken)))
  heal
  echo "  healed after $(($(now_ms) - broken)) ms; dropped server $dropped_server, client $dropped_client packets"
}

run_partition() {
  make_link
  start_server
  # A transfer far longer than the test, so that it is running when the link breaks.
  start_transfer_client client $((64 << 30))
  sleep 0.5
  grep -qF " storage: state=" "$work/client.out" && fail "the transfer ended before the partition"
  partition_for_good "$work/client.out"
  # Every server is lost: the client ended by itself with "could not connect".
  wait_exit "$client_pid" 10 "the client that lost its server"
  [[ $exit_code -eq 2 ]] || fail "the client that lost its server ended with $exit_code, not 2"

  # Nothing stayed attached: the device is listed as available, once only
  # "available" followed the attach, and the next client uses it.
  start_in_ns "$ns_client" lister "$work/lister.out" "$client" --server="$server_addr" --list
  local lister_pid=$!
  wait_exit "$lister_pid" 30 "the listing client"
  [[ $exit_code -eq 0 ]] || fail "the listing after the partition ended with $exit_code"
  grep -qE "^device $server_addr [0-9]+ listed \(available\)" "$work/lister.out" ||
    fail "the device is not listed as available after the partition"
  [[ $(grep -cx "device 0 attached by $client_ip" "$work/server.out") -eq 1 ]] || fail "the device was attached again meanwhile"
  transfer $((8 << 20)) next-client 60
  stop "$server_pid" orvex-serverd
}

# With --reconnect the client that lost its server for good tries it again
# after the heal and attaches the device anew; that attach's transfer verifies.
run_reattach() {
  make_link
  start_server
  start_transfer_client client "$reattach_bytes" --reconnect
  sleep 0.5
  grep -qF " storage: state=" "$work/client.out" && fail "the transfer ended before the partition"
  partition_for_good "$work/client.out"
  local healed
  healed=$(now_ms)
  wait_count "$work/client.out" "attached as serial" 2 30
  wait_count "$work/server.out" "device 0 attached by $client_ip" 3 10
  echo "  attached again $(($(now_ms) - healed)) ms after the heal"
  kill -0 "$client_pid" 2>/dev/null || fail "the client with --reconnect ended"
  wait_count "$work/client.out" " storage: state=" 2 60
  local line
  line=$(grep -F -- " storage: state=" "$work/client.out" | tail -1)
  [[ $line == *" passed"* && $line == *" verified=$reattach_bytes "* ]] ||
    fail "the transfer after the re-attach did not verify: $line"
  echo "  $line"
  stop "$client_pid" client
  stop "$server_pid" orvex-serverd
}

# Three cuts of cut_s seconds in the middle of one transfer; each must be
# found by the client within the cut (a connection really lost, not a stalled
# one) and resumed after the heal, without the device leaving either side.
run_resume() {
  make_link
  start_server
  local started
  started=$(now_ms)
  start_transfer_client client "$resume_bytes"
  local out=$work/client.out cut broken noticed_ms healed resumed_ms
  sleep 0.5
  for ((cut = 1; cut <= cuts; cut++)); do
    grep -qF " storage: state=" "$out" && fail "the transfer ended before cut $cut"
    partition
    broken=$(now_ms)
    wait_count "$out" "server $server_addr reconnecting" "$cut" "$cut_s"
    noticed_ms=$(($(now_ms) - broken))
    sleep_ms $((cut_s * 1000 - noticed_ms))
    dropped_server=$(dropped_packets "$ns_server") dropped_client=$(dropped_packets "$ns_client")
    heal
    healed=$(now_ms)
    wait_count "$out" "server $server_addr resumed" "$cut" 10
    resumed_ms=$(($(now_ms) - healed))
    echo "  cut $cut: noticed after $noticed_ms ms, healed after $((healed - broken)) ms, resumed $resumed_ms ms" \
      "later; dropped server $dropped_server, client $dropped_client packets"
    ((dropped_server > 0 && dropped_client > 0)) || fail "cut $cut dropped nothing"
    # Requests flow again before the next cut.
    sleep 0.5
  done
  wait_for "$out" " storage: state=" 60
  echo "  $((resume_bytes >> 20)) MiB written and read back in $(($(now_ms) - started)) ms through $cuts cuts"
  local line
  line=$(grep -F -- " storage: state=" "$out")
  [[ $line == *" passed"* && $line == *" verified=$resume_bytes "* && $line == *" errors=0 "* ]] ||
    fail "the storage transfer did not verify: $line"
  echo "  $line"
  [[ $(grep -cx "server $server_addr reconnecting" "$out") -eq $cuts &&
    $(grep -cx "server $server_addr resumed" "$out") -eq $cuts ]] ||
    fail "not $cuts times reconnecting and resumed"
  grep -E "^server $server_addr (lost|given up)$|^device .* (detached|detached by server|available)$" "$out" &&
    fail "the client lost its server or the device"
  [[ $(grep -c "attached as serial" "$out") -eq 1 ]] || fail "the device was attached again"
  grep -qx "device 0 available" "$work/server.out" && fail "the server let go of the device"
  # The server found each cut too, and held the device until the resume.
  [[ $(grep -cx "device 0 attached by $client_ip, held while it reconnects" "$work/server.out") -eq $cuts ]] ||
    fail "the server did not hold the device once for each cut"
  stop "$client_pid" client
  stop "$server_pid" orvex-serverd
}

# Moves 64 MiB over a link that wirefilter changes with the arguments after
# the first three: the ping's round-trip range in ms (empty: not checked) and
# the seconds the transfer may take (below CTest's time-out, so that the
# script still cleans up).
run_transfer_through() {
  local rtt_low=$1 rtt_high=$2 seconds=$3 chunk=$4
  shift 4
  make_link "$@"
  in_ns "$ns_client" ping -c 5 -i 0.2 -q "$server_ip" >"$work/ping.log" 2>&1 || fail "ping across the link failed"
  local rtt
  rtt=$(sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p' "$work/ping.log")
  echo "  link: $*; ping round trip ${rtt} ms on average"
  if [[ -n $rtt_low ]]; then
    awk -v r="$rtt" -v lo="$rtt_low" -v hi="$rtt_high" 'BEGIN { exit !(r >= lo && r <= hi) }' ||
      fail "the round trip is $rtt ms, not within $rtt_low..$rtt_high ms"
  fi
  start_server
  transfer $((64 << 20)) client "$seconds" "$chunk"
  stop "$server_pid" orvex-serverd
  local retrans_server retrans_client
  retrans_server=$(retransmitted "$ns_server") retrans_client=$(retransmitted "$ns_client")
  echo "  TCP segments retransmitted: server $retrans_server, client $retrans_client"
  if [[ -z $rtt_low ]]; then
    # The link lost frames for real while the transfer ran.
    ((retrans_server > 0 && retrans_client > 0)) || fail "no segment was lost on a lossy link"
  fi
}

retransmitted() {
  in_ns "$1" nstat -asz TcpRetransSegs | awk '$1 == "TcpRetransSegs" { print $2 }'
}

echo "netfault $scenario: $serverd in $ns_server, $client in $ns_client"
case $scenario in
  partition) run_partition ;;
  # wirefilter's left plug is the server's hub: LR is the way to the client.
  # Three round trips per storage command: 1 MiB commands keep the 64 MiB to
  # a few hundred round trips on the delayed link.
  delay) run_transfer_through $((delay_ms - jitter_ms)) $((delay_ms + jitter_ms + 30)) 600 1048576 -d "LR${delay_ms}+${jitter_ms}U" ;;
  loss) run_transfer_through "" "" 500 65536 -l "$loss_percent" ;;
  # A cut is found within 250 + 3 * 250 ms, well inside its 2 s, and resumed
  # soon after the heal; the grace period is far longer than a cut.
  resume)
    keepalive_ms=250 keepalive_wait_ms=250 grace_ms=15000 reconnect_ms=100
    run_resume ;;
  reattach) run_reattach ;;
esac
# A sanitizer build reports on the programs' standard error.
grep -l "Sanitizer" "$work"/*.log >/dev/null 2>&1 && fail "a sanitizer reported on a program: see its .log"
echo "netfault $scenario: passed"
