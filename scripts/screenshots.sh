#!/usr/bin/env bash
# scripts/screenshots.sh [OUTPUT_FOLDER] -- renders PNGs of Orvex-Server's
# windows (main window with devices in every state, its menus, the three
# settings pages, the properties dialog, the connect-to-client dialog, the
# About box) into build/screenshots/ unless told otherwise. Runs on the
# offscreen platform, on a simulated machine in a temporary home.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
out=${1:-$build/screenshots}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target orvex-server-screenshots >/dev/null
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$build/tests/server/app/orvex-server-screenshots" "$out"
