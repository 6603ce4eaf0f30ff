#!/usr/bin/env bash
# scripts/bench-vm.sh [--boots N] [--reps N] [--build DIR] [--save DIR] [run options...] -- the storage
# comparison in the test machine: the stick used directly, relayed by Linux's USB/IP and
# relayed by Orvex (orvex-serverd and orvex-client-cli of the build DIR, default build/, on
# both ends), in interleaved rounds of the same boot; keyboard and serial through USB/IP.
# Boots vary by 2-4x, so the table is taken over several boots (default 3, each with 5
# repetitions per figure and relay). Without the two programs the Orvex rows are left out.
# --save DIR keeps each boot's results (bootN.json) there, for vmtable.py over other sets.
# Run options go to tests/vm/run_vm.py (e.g. --build-dir DIR, --keep).
set -euo pipefail
cd "$(dirname "$0")/.."
boots=3
reps=5
build=build
save=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --boots) boots=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --save) save=$2; mkdir -p "$save"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build_dir=${ORVEX_VM_BUILD_DIR:-build/vm}
server=$build/server/daemon/orvex-serverd
client=$build/client/cli/orvex-client-cli
if [ -x "$server" ] && [ -x "$client" ]; then
  args+=(--bin "$server" --bin "$client")
else
  echo "note: no $server or $client: USB/IP and direct only"
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/orvex-bench-vm.XXXXXX")
trap 'rm -rf "$out"' EXIT

failed=0
results=()
for i in $(seq 1 "$boots"); do
  echo "== boot $i of $boots"
  rc=0
  tests/vm/run.sh --build-dir "$build_dir" --quiet --env "VM_REPS=$reps" \
    --results "$out/boot$i.json" "${args[@]}" usbip-anchor || rc=$?
  [ "$rc" -eq 77 ] && exit 77
  if [ "$rc" -eq 0 ]; then results+=("$out/boot$i.json"); else failed=$((failed + 1)); fi
  if [ -n "$save" ] && [ -f "$out/boot$i.json" ]; then cp "$out/boot$i.json" "$save/"; fi
done

echo
echo "== $((boots - failed)) of $boots boots passed, $reps repetitions each"
[ ${#results[@]} -gt 0 ] && python3 -B tests/vm/vmtable.py "${results[@]}"
[ "$failed" -eq 0 ]
