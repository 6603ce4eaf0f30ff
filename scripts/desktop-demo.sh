#!/usr/bin/env bash
# Both desktop programs on one virtual X display, on the simulated machine:
# the client lists the server and attaches its storage device, and each
# program saves a picture of its window. Usage: scripts/desktop-demo.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
BUILD=${1:-build}
OUT=${2:-$PWD/demo-shots}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
CLIENT=$BUILD/client/app/main/Orvex-Client
SERVER_APP=$BUILD/server/app/main/Orvex-Server
SERVERD=$BUILD/server/daemon/orvex-serverd
PORT=${ORVEX_DEMO_PORT:-4640}
mkdir -p "$OUT"
HOME_DIR=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$HOME_DIR"' EXIT
export XDG_RUNTIME_DIR=$HOME_DIR/run; mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# The storage device's instance ID, as the sim machine names it.
ID=$(XDG_CONFIG_HOME=$HOME_DIR/probe timeout 10 "$SERVERD" --simulate=storage --port=0 |
     sed -n 's/^device 0 listed: .*\[\(.*\)\]$/\1/p' | head -1 || true)
[ -n "$ID" ] || { echo "desktop-demo: could not learn the storage device's ID" >&2; exit 1; }

# The client connects to the server and attaches the device by itself at start,
# from its auto-connect lists, as after a user ticked them once.
mkdir -p "$HOME_DIR/client/Pellmarch"
cat > "$HOME_DIR/client/Pellmarch/Orvex-Client.reg" <<REG
Windows Registry Editor Version 5.00

[Server AutoConnect List]
"AutoConn List Size"=dword:00000001

[Server#0]
"Name"="127.0.0.1"
"Port"=dword:$(printf %08x "$PORT")
"AutoConnect Enabled"=dword:00000001

[Device AutoConnect List]
"AutoConn DeviceList Size"=dword:00000001

[Device#0]
"Device HardwareId"="${ID//\\/\\\\}"
"Device AutoConnect Enabled"=dword:00000001
REG

cat > "$HOME_DIR/run.sh" <<'RUN'
set -u
  if [ -x "$SERVER_APP" ]; then
    XDG_CONFIG_HOME=$HOME_DIR/server ORVEX_SCREENSHOT=$OUT/server.png ORVEX_SCREENSHOT_AFTER_MS=9000 \
      "$SERVER_APP" --simulate=storage,loopback --port=$PORT &
  else
    echo "desktop-demo: $SERVER_APP not built; orvex-serverd stands in for the server program" >&2
    XDG_CONFIG_HOME=$HOME_DIR/server "$SERVERD" --simulate=storage,loopback --share-all --port=$PORT \
      > "$OUT/server.log" &
  fi
  sleep 3
  XDG_CONFIG_HOME=$HOME_DIR/client ORVEX_SCREENSHOT=$OUT/client.png ORVEX_SCREENSHOT_AFTER_MS=5000 \
    ORVEX_SCREENSHOT_QUIT=1 "$CLIENT" --simulate
  sleep 2
kill $(jobs -p) 2>/dev/null || true
RUN
export HOME_DIR OUT SERVER_APP SERVERD CLIENT PORT
xvfb-run -a -s "-screen 0 1024x768x24" bash "$HOME_DIR/run.sh" || true
ls -l "$OUT"
