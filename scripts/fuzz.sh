#!/usr/bin/env bash
# scripts/fuzz.sh [seconds] [target...] -- builds the libFuzzer targets with clang
# under ASan+UBSan and runs each for the given time (default 60 s) on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}; shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEX_SANITIZE=address -DORVEX_BUILD_FUZZERS=ON -DORVEX_BUILD_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz --parallel "$(nproc)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$f")"); done
fi
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  work=fuzz/corpus-work/$name; mkdir -p "$work" "fuzz/corpus/$name"
  echo "== $t for ${seconds}s"
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 "$work" "fuzz/corpus/$name"
done
