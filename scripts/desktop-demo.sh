#!/usr/bin/env bash
# Both desktop programs on a virtual X display, on the simulated machine, used
# from the keyboard as a person would: the server shares its storage device
# through its window, the client adds the server and attaches that device
# through its window, each window is photographed from outside, the logs must
# show the attach, and both programs are ended through their menus.
#
# Usage: scripts/desktop-demo.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR  default: <repository>/build, where the two programs are built first
#   OUT_DIR    default: ./demo-shots (server.png, client.png, the two logs)
# Environment:
#   ORVEX_DEMO_PORT     the server's port (default 4540, or the next free one)
#   ORVEX_DEMO_TIMEOUT  seconds the whole run may take (default 180)
# Needs xvfb-run, xdotool and ImageMagick's import (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SCRIPT=$ROOT/scripts/desktop-demo.sh

say() { echo "desktop-demo: $*"; }
die() { echo "desktop-demo: FAILED: $*" >&2; exit 1; }

# ---- Outside the display: check the tools, then run this script again under xvfb-run ----

if [ "${ORVEX_DEMO_ON_DISPLAY:-}" != 1 ]; then
    BUILD_ARG=${1:-$ROOT/build}
    if [ -z "${1:-}" ]; then
        # The default build folder is brought up to date with the two programs.
        cmake -S "$ROOT" -B "$BUILD_ARG" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$BUILD_ARG" --parallel "$(nproc)" --target Orvex-Server Orvex-Client >/dev/null
    fi
    [ -d "$BUILD_ARG" ] || die "no build folder $BUILD_ARG (build the targets Orvex-Server Orvex-Client first)"
    BUILD=$(cd "$BUILD_ARG" && pwd)
    OUT=${2:-$PWD/demo-shots}
    mkdir -p "$OUT"
    OUT=$(cd "$OUT" && pwd)
    for tool in xvfb-run xauth xdotool import identify timeout flock; do
        command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
    done
    for program in server/app/main/Orvex-Server client/app/main/Orvex-Client; do
        [ -x "$BUILD/$program" ] || die "$BUILD/$program is not built"
    done
    LIMIT=${ORVEX_DEMO_TIMEOUT:-180}
    rc=0
    # timeout signals its whole process group, so a hang anywhere ends everything.
    ORVEX_DEMO_ON_DISPLAY=1 timeout --kill-after=15 "$LIMIT" \
        xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$SCRIPT" "$BUILD" "$OUT" || rc=$?
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        die "the run did not end within $LIMIT s and was stopped"
    fi
    exit "$rc"
fi

# ---- On the virtual display ----------------------------------------------------------------

unset ORVEX_DEMO_ON_DISPLAY
BUILD=$1
OUT=$2
SERVER_PROGRAM=$BUILD/server/app/main/Orvex-Server
CLIENT_PROGRAM=$BUILD/client/app/main/Orvex-Client
# The sim machine's storage device, as both trees show it.
DEVICE_NAME="Elmfield Flash Disk"
DEFAULT_PORT=4540
STARTED=$SECONDS

# Pictures of an earlier run must not pass for this one's.
rm -f "$OUT/server.png" "$OUT/client.png" "$OUT/failure-screen.png" "$OUT/server-vxlog.txt" "$OUT/client-vxlog.txt"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvex-desktop-demo.XXXXXX")
SERVER_PID=""
CLIENT_PID=""

stop_program() {
    local pid=$1 i
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
    local rc=$?
    # What the screen showed when it went wrong.
    if [ "$rc" -ne 0 ] && timeout 10 import -window root "$OUT/failure-screen.png" 2>/dev/null; then
        echo "desktop-demo: the screen at the failure: $OUT/failure-screen.png" >&2
    fi
    stop_program "$CLIENT_PID"
    stop_program "$SERVER_PID"
    if [ "$rc" -ne 0 ]; then
        for f in "$WORK"/server.out "$WORK"/client.out; do
            [ -s "$f" ] && { echo "--- $(basename "$f"):"; tail -n 20 "$f"; } >&2
        done
        [ -n "${SERVER_LOG:-}" ] && [ -f "$SERVER_LOG" ] && { echo "--- server log:"; tail -n 25 "$SERVER_LOG"; } >&2
        [ -n "${CLIENT_LOG:-}" ] && [ -f "$CLIENT_LOG" ] && { echo "--- client log:"; tail -n 25 "$CLIENT_LOG"; } >&2
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Every xdotool call is bounded: --sync and searches can otherwise wait for ever.
x() { timeout 10 xdotool "$@"; }

# A home of its own for each program: profile, runtime folder, state, autostart.
make_home() {
    local home=$WORK/$1
    mkdir -p "$home/config" "$home/state" "$home/data" "$home/cache"
    mkdir -m 700 "$home/run"
}
# Started with "&": the exec makes $! the program's own id.
start_in_home() {
    local home=$WORK/$1
    shift
    exec env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" XDG_STATE_HOME="$home/state" \
        XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" "$@"
}

# Where a program writes vxlog.txt: next to itself, else under its state folder.
log_of() {
    local program=$1 home=$WORK/$2
    if [ -w "$(dirname "$program")" ]; then
        echo "$(dirname "$program")/vxlog.txt"
    else
        echo "$home/state/Pellmarch/$(basename "$program")/vxlog.txt"
    fi
}
mtime_of() { stat -c '%y' "$1" 2>/dev/null || echo none; }
# The program truncates its log only once it holds the file's lock.
check_log_free() {
    local log=$1 name=$2
    [ -f "$log" ] || return 0
    flock -n "$log" true || die "$log is held by another running $name (from this build); end it first"
}

# ---- Waits: each polls and has a time-out -----------------------------------------------

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds; the programs must stay alive.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ -z "$SERVER_PID" ] || kill -0 "$SERVER_PID" 2>/dev/null || [ "${SERVER_MAY_END:-}" = 1 ] ||
            die "Orvex-Server ended while waiting for $what"
        [ -z "$CLIENT_PID" ] || kill -0 "$CLIENT_PID" 2>/dev/null || [ "${CLIENT_MAY_END:-}" = 1 ] ||
            die "Orvex-Client ended while waiting for $what"
        [ "$SECONDS" -lt "$deadline" ] || die "no $what within $seconds s"
        sleep 0.1
    done
}

# Compared by the name getwindowname reads: search --name misses the menus' names.
visible_windows() {
    local id
    for id in $(x search --onlyvisible --name '' 2>/dev/null || true); do
        [ "$(x getwindowname "$id" 2>/dev/null || true)" = "$1" ] && echo "$id"
    done
    return 0
}
visible_window() { local ids; ids=$(visible_windows "$1"); echo "${ids%%$'\n'*}"; }
has_window() { [ -n "$(visible_window "$1")" ]; }
# A dialog or message box takes the input focus when it opens.
focused_is() { local f; f=$(x getwindowfocus 2>/dev/null) && [ "$(x getwindowname "$f" 2>/dev/null)" = "$1" ]; }
focused_is_not() { ! focused_is "$1"; }
# Menus are popups named after the program (the main window has a longer
# name); a message box may take the same name, so a menu is known by its id.
MENU_WINDOW=""
menu_open() { MENU_WINDOW=$(visible_window "$1"); [ -n "$MENU_WINDOW" ]; }
menu_closed() { local ids; ids=$(visible_windows "$1"); ! grep -qx -- "$MENU_WINDOW" <<<"$ids"; }

# log_has LOG SINCE TEXT: the log was rewritten after SINCE and holds TEXT.
# A log left by an earlier run holds the same lines; only one the new process
# has truncated (its time changes) counts.
log_has() { [ "$(mtime_of "$1")" != "$2" ] && grep -qF -- "$3" "$1"; }
log_value() { { grep -aF -- "$2" "$1" || true; } | tail -n 1 | tr -d '\r'; }

# The server binds with SO_REUSEADDR, so only a listener keeps it off a port.
port_listening() {
    local hex
    hex=$(printf ':%04X' "$1")
    awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Opens a menu of a focused main window with its Alt key and picks an entry by its letter.
menu_command() {
    local window=$1 menu_name=$2 alt_key=$3 letter=$4 what=$5
    x windowfocus --sync "$window" || die "cannot focus the window for $what"
    x key alt+"$alt_key"
    wait_for 10 "the menu for $what" menu_open "$menu_name"
    x key "$letter"
    wait_for 10 "the menu to close after $what" menu_closed "$menu_name"
}

# Selects a tree item by typing the start of its text, as the tree's type-ahead allows.
select_item() {
    local window=$1
    x windowfocus --sync "$window" || die "cannot focus the window to select $DEVICE_NAME"
    # The type-ahead starts over after a pause, so earlier keys do not add up.
    sleep 0.5
    x type --delay 40 "${DEVICE_NAME%% *}"
}

# Photographs one window from outside, once its drawing has settled.
screenshot() {
    local window=$1 file=$2 previous="" current i
    for ((i = 0; i < 20; i++)); do
        sleep 0.2
        import -window "$window" "$file" 2>/dev/null || continue
        current=$(md5sum <"$file")
        [ "$current" = "$previous" ] && break
        previous=$current
    done
    [ -s "$file" ] || die "no picture of window $window"
    local colours
    colours=$(identify -format '%k' "$file" 2>/dev/null || echo 0)
    [ "$colours" -gt 8 ] || die "$file is blank ($colours colours)"
}

wait_exit() {
    local pid=$1 name=$2 seconds=$3 deadline=$((SECONDS + $3)) rc=0
    while kill -0 "$pid" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || die "$name did not end within $seconds s after its exit was confirmed"
        sleep 0.1
    done
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || die "$name ended with status $rc"
}

# ---- The server's port ---------------------------------------------------------------------

if [ -n "${ORVEX_DEMO_PORT:-}" ]; then
    PORT=$ORVEX_DEMO_PORT
    port_listening "$PORT" && die "port $PORT (ORVEX_DEMO_PORT) is in use"
else
    PORT=$DEFAULT_PORT
    while port_listening "$PORT"; do
        PORT=$((PORT + 1))
        [ "$PORT" -lt $((DEFAULT_PORT + 200)) ] || die "no free port from $DEFAULT_PORT on"
    done
fi

make_home server
make_home client
# The program has no port option; a port other than its default is its one setting.
if [ "$PORT" -ne "$DEFAULT_PORT" ]; then
    mkdir -p "$WORK/server/config/Pellmarch"
    printf 'Windows Registry Editor Version 5.00\n\n[ServerSetting]\n"Port"=dword:%08x\n' "$PORT" \
        >"$WORK/server/config/Pellmarch/Orvex-Server.reg"
fi

# ---- 1. The server, sharing the storage device through its window ----------------------

check_log_free "$(log_of "$SERVER_PROGRAM" server)" Orvex-Server
SERVER_LOG=$(log_of "$SERVER_PROGRAM" server)
SERVER_LOG_BEFORE=$(mtime_of "$SERVER_LOG")
say "starting Orvex-Server --simulate=storage,loopback on port $PORT"
start_in_home server "$SERVER_PROGRAM" --simulate=storage,loopback >"$WORK/server.out" 2>&1 &
SERVER_PID=$!

wait_for 30 "the server's window" has_window "Pellmarch - Orvex-Server"
SERVER_WINDOW=$(visible_window "Pellmarch - Orvex-Server")
wait_for 20 "the server engine's start in its log ($SERVER_LOG)" \
    log_has "$SERVER_LOG" "$SERVER_LOG_BEFORE" "CServerFramework::Init [exit]"
grep -qF "CServerFramework::Init [exit] bRetVal=1" "$SERVER_LOG" || die "the server engine did not start"
wait_for 20 "the server listening on port $PORT" port_listening "$PORT"
x windowmove --sync "$SERVER_WINDOW" 0 0 || true

say "server: selecting \"$DEVICE_NAME\" and choosing Device > Share"
select_item "$SERVER_WINDOW"
menu_command "$SERVER_WINDOW" Orvex-Server d s "Device > Share"
wait_for 30 "the share's end in the server log" \
    log_has "$SERVER_LOG" "$SERVER_LOG_BEFORE" "CServerFramework::ShareDevice [exit]"
SHARED=$(log_value "$SERVER_LOG" "CServerFramework::ShareDevice [info]")
case "$SHARED" in
    *"DeviceDesc=[$DEVICE_NAME]"*) ;;
    "") die "the server shared nothing" ;;
    *) die "the server shared another device: $SHARED" ;;
esac
grep -qF "CServerFramework::ShareDevice [exit] bRetVal=1" "$SERVER_LOG" || die "the share failed"
# The hardware ID the client must plug in.
HARDWARE_ID=$(sed -n 's/.*HW ID=\[\([^]]*\)\].*/\1/p' <<<"$SHARED")
say "server: shared $DEVICE_NAME ($HARDWARE_ID)"

# ---- 2. The client, adding the server and attaching the device through its window ------

check_log_free "$(log_of "$CLIENT_PROGRAM" client)" Orvex-Client
CLIENT_LOG=$(log_of "$CLIENT_PROGRAM" client)
CLIENT_LOG_BEFORE=$(mtime_of "$CLIENT_LOG")
say "starting Orvex-Client --simulate"
start_in_home client "$CLIENT_PROGRAM" --simulate >"$WORK/client.out" 2>&1 &
CLIENT_PID=$!
wait_for 30 "the client's window" has_window "Pellmarch - Orvex-Client"
CLIENT_WINDOW=$(visible_window "Pellmarch - Orvex-Client")
# Side by side, so neither hides the other in the pictures.
x windowmove --sync "$CLIENT_WINDOW" 520 0 || true

say "client: Client > Add Server, 127.0.0.1 port $PORT, Add"
menu_command "$CLIENT_WINDOW" Orvex-Client c a "Client > Add Server"
wait_for 10 "the \"Add Orvex-Server\" dialog" focused_is "Add Orvex-Server"
x key ctrl+a
x type --delay 20 "127.0.0.1"
x key Tab ctrl+a
x type --delay 20 "$PORT"
x key alt+a
wait_for 10 "the \"Add Orvex-Server\" dialog to close" focused_is_not "Add Orvex-Server"
# A failure shows a message box ("Failed to create connection with the server !").
listed_or_refused() {
    log_has "$CLIENT_LOG" "$CLIENT_LOG_BEFORE" "CClientFramework::GetSharedDeviceList [exit]" || has_window Orvex
}
wait_for 30 "the server's device list in the client log ($CLIENT_LOG)" listed_or_refused
has_window Orvex && die "the client showed a message box while adding the server"
grep -qF "CClientFramework::GetSharedDeviceList [exit] bRetVal=1" "$CLIENT_LOG" ||
    die "the client could not list the server's devices"

say "client: selecting \"$DEVICE_NAME\" and choosing Device > Connect"
select_item "$CLIENT_WINDOW"
menu_command "$CLIENT_WINDOW" Orvex-Client d c "Device > Connect"
wait_for 30 "the attach's end in the client log" \
    log_has "$CLIENT_LOG" "$CLIENT_LOG_BEFORE" "CClientFramework::ConnectToDevice [exit]"
grep -qF "CClientFramework::ConnectToDevice [exit] bRetVal=1" "$CLIENT_LOG" ||
    die "the client's attach failed"
PLUGGED=$(log_value "$CLIENT_LOG" "CLocalDevice::PlugIn [info]")
case "$PLUGGED" in
    *"HW ID=[$HARDWARE_ID]"*) ;;
    *) die "the client plugged in another device than the server shared: ${PLUGGED:-nothing}" ;;
esac
grep -qF "CLocalDevice::PlugIn [exit] bRetVal=1" "$CLIENT_LOG" || die "the virtual device was not plugged in"
wait_for 10 "the attach in the server log" \
    log_has "$SERVER_LOG" "$SERVER_LOG_BEFORE" "CServerFramework::Protocol_Callback Received CONNECT ("
grep -qE "Sending CONNECT_RESP \(devId=[0-9]+, status=0\)" "$SERVER_LOG" || die "the server refused the attach"
# The server redraws the item with its peer once it has heard of the attach.
wait_for 10 "the server's redraw of the attached device" \
    log_has "$SERVER_LOG" "$SERVER_LOG_BEFORE" "CServerFramework::GetDevicePeerName [exit]"
say "attached: the client plugged in $HARDWARE_ID"
# The client's simulated host stack drives the device as a disk: it writes,
# reads back and compares, and says how that went on the client's output.
storage_result() { grep -q "^host stack: .*(mass storage): [a-z]" "$WORK/client.out"; }
wait_for 120 "the storage device's result on the client's output" storage_result
RESULT=$(grep -m1 "^host stack: .*(mass storage): " "$WORK/client.out")
case "$RESULT" in
    *" - passed") say "the client used the disk: ${RESULT#host stack: }" ;;
    *) die "the client's use of the disk failed: $RESULT" ;;
esac

# ---- 3. The pictures -----------------------------------------------------------------------

screenshot "$SERVER_WINDOW" "$OUT/server.png"
screenshot "$CLIENT_WINDOW" "$OUT/client.png"
say "saved $OUT/server.png and $OUT/client.png"

# ---- 4. Ending both through their menus ----------------------------------------------------

say "client: Client > Exit, answering Yes"
menu_command "$CLIENT_WINDOW" Orvex-Client c x "Client > Exit"
wait_for 10 "the client's exit question" focused_is Orvex
CLIENT_MAY_END=1
x key alt+y
wait_exit "$CLIENT_PID" Orvex-Client 30
CLIENT_PID=""
grep -qF "CClientFramework::DisconnectDevice [exit] bRetVal=1" "$CLIENT_LOG" ||
    die "the client did not detach the device when it ended"

say "server: Server > Exit, answering OK"
menu_command "$SERVER_WINDOW" Orvex-Server s e "Server > Exit"
wait_for 10 "the server's exit question" focused_is Orvex-Server
SERVER_MAY_END=1
x key Return
wait_exit "$SERVER_PID" Orvex-Server 30
SERVER_PID=""
grep -qF "CServerFramework::UnShareDevice [exit]" "$SERVER_LOG" ||
    die "the server did not unshare the device when it ended"

cp "$SERVER_LOG" "$OUT/server-vxlog.txt"
cp "$CLIENT_LOG" "$OUT/client-vxlog.txt"
say "passed in $((SECONDS - STARTED)) s; logs in $OUT/server-vxlog.txt and $OUT/client-vxlog.txt"
