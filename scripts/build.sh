#!/usr/bin/env bash
# scripts/build.sh [plain|asan|tsan] -- configures and builds one flavour into build[-flavour]/.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
case "$flavour" in
  plain) dir=build; args=() ;;
  # Sanitizer builds: -O1 and line tables only, as the sanitizers advise; it keeps
  # their stack traces readable and builds much faster than -O2 -g.
  asan)  dir=build-asan; args=(-DORVEX_SANITIZE=address -DORVEX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  tsan)  dir=build-tsan; args=(-DORVEX_SANITIZE=thread -DORVEX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
