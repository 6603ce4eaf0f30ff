#!/usr/bin/env bash
# scripts/demo.sh -- the main job on the embedded simulated machine: a server
# sharing a mass-storage device, a loopback device and a keyboard, and a client
# on loopback TCP that attaches all three, so that its host stack's class
# drivers use them: the storage driver writes 64 MiB, reads it back and
# verifies it; the loopback driver echoes patterns; the keyboard driver reads
# what the server's simulated keyboard types by itself ("orvex", Enter).
# Both programs run in temporary homes (the user's profile is not touched)
# and are stopped with SIGTERM. Exits non-zero when a verification failed or
# a program did not end cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target orvex-serverd orvex-client-cli >/dev/null

serverd=$build/server/daemon/orvex-serverd
client_cli=$build/client/cli/orvex-client-cli
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-demo-XXXXXX")
server_pid=
client_pid=

cleanup() {
  [[ -n $client_pid ]] && kill -KILL "$client_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a program in its own temporary home, in the background ($! is the program itself).
start_in_home() {
  local home=$1 out=$2
  shift 2
  (export XDG_CONFIG_HOME="$work/$home/config" XDG_DATA_HOME="$work/$home/data" XDG_STATE_HOME="$work/$home/state"
   exec "$@" >"$out") &
}

# Waits until the file has a line containing the text; fails after $3 seconds.
wait_for() {
  local file=$1 text=$2 seconds=$3
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for \"$text\" in $(basename "$file")" >&2
  return 1
}

failed=0
start_in_home server "$work/server.out" "$serverd" --simulate=storage,loopback,keyboard --share-all --port=0
server_pid=$!
wait_for "$work/server.out" "listening on port " 30
port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/server.out" | head -1)
for i in 0 1 2; do wait_for "$work/server.out" "device $i shared as id" 30; done

start_in_home client "$work/client.out" "$client_cli" --server="127.0.0.1:$port" --simulate --attach=all
client_pid=$!
wait_for "$work/client.out" " storage: state=" 300 || failed=1
wait_for "$work/client.out" " loopback: state=" 300 || failed=1
wait_for "$work/client.out" " typed: " 30 || failed=1

kill -TERM "$client_pid"
client_rc=0; wait "$client_pid" || client_rc=$?
client_pid=
kill -TERM "$server_pid"
server_rc=0; wait "$server_pid" || server_rc=$?
server_pid=

echo "== orvex-serverd (port $port)"
sed 's/^/  /' "$work/server.out"
echo "== orvex-client-cli"
sed 's/^/  /' "$work/client.out"
echo "== summary"
for driver in storage loopback keyboard; do
  line=$(grep -F -- " $driver: state=" "$work/client.out" | head -1 || true)
  if [[ -z $line ]]; then
    echo "  $driver: no result"; failed=1
  elif [[ $line == *" passed"* ]]; then
    if [[ $driver == keyboard ]]; then
      figures=$(echo "$line" | grep -o 'reports=[0-9]*')
    else
      figures=$(echo "$line" | grep -o 'written=[0-9]* read=[0-9]* verified=[0-9]* mismatches=[0-9]*\|MB/s=[0-9.]*' | tr '\n' ' ')
    fi
    echo "  $driver: passed  $figures"
  else
    echo "  $driver: FAILED  $line"; failed=1
  fi
done
typed=$(grep -c " typed: " "$work/client.out" || true)
echo "  keyboard lines typed on the server and read on the client: $typed"
echo "  exit codes: client $client_rc, server $server_rc"
[[ $client_rc -eq 0 && $server_rc -eq 0 ]] || failed=1
if [[ $failed -ne 0 ]]; then
  echo "demo: FAILED" >&2
  exit 1
fi
echo "demo: the three devices of the server were used by the client's host stack over TCP; every check passed"
