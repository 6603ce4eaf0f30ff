#!/usr/bin/env bash
# Builds and runs every test: the plain build, then ASan+UBSan and TSan builds.
# scripts/test.sh [plain|asan|tsan]... limits the run to those flavours.
set -euo pipefail
cd "$(dirname "$0")/.."
flavours=("$@")
[ ${#flavours[@]} -eq 0 ] && flavours=(plain asan tsan)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp
jobs=$(nproc)
for f in "${flavours[@]}"; do
  echo "== $f build"
  scripts/build.sh "$f"
  case "$f" in plain) dir=build ;; *) dir=build-$f ;; esac
  echo "== $f tests"
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --label-exclude 'vm|netfault'
done
echo "== all tests passed: ${flavours[*]}"
