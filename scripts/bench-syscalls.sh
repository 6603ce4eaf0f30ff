#!/usr/bin/env bash
# scripts/bench-syscalls.sh [FILTER] [URBS] -- syscalls and context switches
# per URB of one chain-benchmark case, from the kernel's own counts.
#
# Runs the case alone (FILTER: a --benchmark_filter regex that matches one
# case; default the chain at 64 KiB x 8 in flight) twice, with URBS and
# 2 x URBS URBs (default 20000), under `perf stat` (every thread of the
# process), and divides the difference of the counts by the difference of
# the URBs the benchmark reports: what the setup (server, client, attach)
# costs falls out. Without a usable perf it counts with `strace -f -c`
# (far slower, and only syscalls; COUNTER=strace asks for it). Cases are
# named as the benchmark prints them, e.g. 'BM_RawBulk/bytes:65536/in_flight:8/',
# 'BM_ChainControl/', 'BM_RawPingPong/', 'BM_ChainStorage/', 'BM_RawStorage/',
# 'BM_ChainDevices/devices:15/bytes:65536/'.
set -euo pipefail
cd "$(dirname "$0")/.."

filter=${1:-BM_ChainBulk/bytes:65536/in_flight:8/}
urbs=${2:-20000}
bench=${BENCH:-build/bench/bench_ChainBench}
[[ -x $bench ]] || { echo "bench-syscalls: build $bench first (scripts/build.sh plain)" >&2; exit 2; }
[[ $urbs =~ ^[0-9]+$ ]] || { echo "bench-syscalls: URBS must be a number" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-bench-syscalls-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ ${COUNTER:-} != strace ]] && perf stat -x, -o "$work/probe" -e raw_syscalls:sys_enter,context-switches true >/dev/null 2>&1 &&
   grep -q raw_syscalls "$work/probe" && ! grep -q "not supported" "$work/probe"; then
  counter=perf
elif command -v strace >/dev/null; then
  counter=strace
else
  echo "bench-syscalls: neither perf (raw_syscalls:sys_enter) nor strace is usable here" >&2
  exit 2
fi

# run N: counts for one run of the case with about N URBs -> "urbs syscalls switches"
run() {
  local n=$1 json=$work/run-$1.json counts=$work/counts-$1
  local args=("$bench" --repetitions=1 "--urbs=$n" "--benchmark_filter=$filter"
              "--benchmark_out=$json" --benchmark_out_format=json)
  if [[ $counter == perf ]]; then
    perf stat -x, -o "$counts" -e raw_syscalls:sys_enter,context-switches -- "${args[@]}" >"$work/out-$n" 2>&1
  else
    strace -f -c -o "$counts" -- "${args[@]}" >"$work/out-$n" 2>&1
  fi
  local cases errors
  cases=$(grep -c '"run_name"' "$json" || true)
  errors=$(grep -c '"error_occurred": true' "$json" || true)
  if [[ $cases != 1 || $errors != 0 ]]; then
    echo "bench-syscalls: the filter must match one case that runs; it matched $cases ($errors failed):" >&2
    grep -E '"(run_name|error_message)"' "$json" >&2 || true
    exit 1
  fi
  local done_urbs syscalls switches
  done_urbs=$(sed -n 's/.*"URBs": \([-0-9.e+]*\).*/\1/p' "$json" | awk '{ printf "%.0f", $1 }')
  if [[ $counter == perf ]]; then
    syscalls=$(awk -F, '$3 ~ /raw_syscalls:sys_enter/ { print $1 }' "$counts")
    switches=$(awk -F, '$3 ~ /context-switches/ { print $1 }' "$counts")
  else
    syscalls=$(awk '$NF == "total" { print $4 }' "$counts")
    switches=-
  fi
  echo "$done_urbs $syscalls $switches"
}

echo "case: $filter (counted by $counter)"
read -r u1 s1 c1 < <(run "$urbs")
read -r u2 s2 c2 < <(run $((2 * urbs)))
echo "  run 1: $u1 URBs, $s1 syscalls, $c1 context switches"
echo "  run 2: $u2 URBs, $s2 syscalls, $c2 context switches"
awk -v u1="$u1" -v u2="$u2" -v s1="$s1" -v s2="$s2" -v c1="$c1" -v c2="$c2" 'BEGIN {
  if (u2 <= u1) { print "  the two runs did not differ in URBs"; exit 1 }
  printf "  per URB (difference of the runs): %.2f syscalls", (s2 - s1) / (u2 - u1)
  if (c1 != "-") printf ", %.2f context switches", (c2 - c1) / (u2 - u1)
  printf "\n"
}'
