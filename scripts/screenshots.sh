#!/usr/bin/env bash
# scripts/screenshots.sh [OUTPUT_FOLDER] -- renders PNGs of both desktop
# programs' windows into build/screenshots/ unless told otherwise:
# - Orvex-Server: main window with devices in every state, its menus, the
#   three settings pages, the properties dialog, the connect-to-client dialog,
#   the About box; the progress dialog of a call to a client and of taking a
#   device from its client, a refused call with its cause, and the questions
#   before a device is taken from its client;
# - Orvex-Client (files named client-*): main window with two servers and
#   devices in every state, its menus and right-click menus, the add-server,
#   password, call-back and device-properties dialogs, the About box; the
#   progress dialog of a connect, a refused connection with its cause, the
#   Remove Server question, and a lost server shown offline.
# Runs on the offscreen platform, on simulated machines in temporary homes;
# the client's servers are orvex-serverd processes, and orvex-client-cli is
# the second client that holds a device.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
out=${1:-$build/screenshots}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" \
  --target orvex-server-screenshots orvex-client-screenshots >/dev/null
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$build/tests/server/app/orvex-server-screenshots" "$out"
QT_QPA_PLATFORM=offscreen "$build/tests/client/app/orvex-client-screenshots" "$out"
