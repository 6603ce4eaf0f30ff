#!/usr/bin/env bash
# scripts/fuzz.sh [seconds] [target...] -- builds the libFuzzer targets with clang
# under ASan+UBSan and runs each for the given time (default 60 s) on its seed
# corpus, one after another; with FUZZ_PARALLEL=1 all at once (one core each),
# each writing its output to fuzz/corpus-work/<target>.log.
# FUZZ_BUILD_JOBS sets the build's parallelism (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}; shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEX_SANITIZE=address -DORVEX_BUILD_FUZZERS=ON -DORVEX_BUILD_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz --parallel "${FUZZ_BUILD_JOBS:-6}" --target fuzzers
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$f")"); done
fi
# The dispatch targets drive engines whose threads free what an input left
# behind only after it returned (a connection's receive thread, a device's
# reader), so every input would look leaky and cost a full leak scan; their
# leaks are looked for at the end of the run instead.
declare -A extra=([fuzz_ServerDispatchFuzz]=-detect_leaks=0 [fuzz_ClientDispatchFuzz]=-detect_leaks=0)
run() {
  local t=$1 name=${1#fuzz_}
  local work=fuzz/corpus-work/$name
  mkdir -p "$work" "fuzz/corpus/$name"
  # Crash inputs land beside the working corpus, not in the source tree.
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="fuzz/corpus-work/$name-" \
    ${extra[$t]:-} \
    "$work" "fuzz/corpus/$name"
}
status=0
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  pids=()
  for t in "${targets[@]}"; do
    echo "== $t for ${seconds}s (log: fuzz/corpus-work/${t#fuzz_}.log)"
    mkdir -p fuzz/corpus-work
    run "$t" >"fuzz/corpus-work/${t#fuzz_}.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
else
  for t in "${targets[@]}"; do
    echo "== $t for ${seconds}s"
    run "$t" || status=1
  done
fi
exit $status
