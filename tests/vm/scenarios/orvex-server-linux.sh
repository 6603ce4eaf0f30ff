# vm-timeout: 420
# Orvex's server on the machine's real devices: orvex-serverd shares the stick and the
# keyboard, orvex-client-cli in the same guest attaches them over loopback and drives them
# with the simulated host stack's class drivers (the stick in its verify area only, the
# keyboard with keys the host types). Then every give-back path: SIGTERM, kill -9 and a new
# start, and the stick unplugged and plugged again while shared.

SERVER=127.0.0.1:4540
VERIFY_AT=$((VM_DISK_VERIFY_AT_MIB * 1048576))
export HOME=/tmp/orvex-home XDG_CONFIG_HOME=/tmp/orvex-home/config XDG_STATE_HOME=/tmp/orvex-home/state
# The server waits this long for a client's answer to a detach; 10 s would dominate the give-back.
export ORVEX_TEST_DISCONNECT_WAIT_MS=2000
mkdir -p "$XDG_CONFIG_HOME/Pellmarch" "$XDG_STATE_HOME"

# An installed server has the stub's INF beside it; --bin carries only the programs.
mkdir -p /opt/orvex/bin/drivers
echo "; Orvex USB Device Stub" >/opt/orvex/bin/drivers/mirelo-stub.inf

stick=$(vm_usb_find "$VM_STICK_ID")
busid=${stick##*/}
dev=$(vm_block_of "$stick")
vm_storage_verify direct "$dev"

stick_driver() { _l=$(readlink "/sys/bus/usb/devices/$busid:1.0/driver" 2>/dev/null) && echo "${_l##*/}"; }
stick_on() { [ "$(stick_driver)" = "$1" ]; }
stick_driverless() { [ -z "$(stick_driver)" ] && [ -e "/sys/bus/usb/devices/$busid:1.0" ]; }
has_line() { grep -q -- "$2" "$1" 2>/dev/null; }
line_of() { grep -m1 -- "$2" "$1" 2>/dev/null; }
# lines_at_least FILE PATTERN N: FILE has N lines matching PATTERN (counted anew at each try).
lines_at_least() { [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ]; }

# server_start OUT ARGS...: orvex-serverd in the background; SERVER_PID.
server_start() {
    _out=$1; shift
    orvex-serverd --port=4540 "$@" >"$_out" 2>&1 &
    SERVER_PID=$!
}
server_stop() {
    kill -TERM "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID"
}
client_start() {
    _out=$1; shift
    orvex-client-cli --simulate --server=$SERVER --attach=all "$@" >"$_out" 2>&1 &
    CLIENT_PID=$!
}
client_stop() {
    kill -TERM "$CLIENT_PID" 2>/dev/null
    wait "$CLIENT_PID"
}
show() { while read -r _l; do vm_log "$1: $_l"; done <"$2"; }

# ---- share the stick and the keyboard, drive both through the client
vm_step "share stick and keyboard"
t0=$(vm_now_us)
server_start /tmp/serverd.1 --share-all --devices="$VM_STICK_ID,$VM_KBD_ID"
vm_wait 60 has_line /tmp/serverd.1 "listening on port" || vm_fail server-start "$(cat /tmp/serverd.1)"
vm_log "server listening $(vm_elapsed "$t0") s after its start"
# The shares start once the engine listens.
t0=$(vm_now_us)
if vm_wait 30 stick_on usbfs; then
    vm_ok take-stick "$(vm_elapsed "$t0") s from listening to the stick held"
else
    vm_fail take-stick "driver $(stick_driver)"
fi
vm_wait 20 lines_at_least /tmp/serverd.1 ' shared as id ' 2 || vm_fail share-both "$(cat /tmp/serverd.1)"

client_start /tmp/client.1 --storage-bytes=4194304 --storage-offset=$VERIFY_AT
if vm_wait 90 has_line /tmp/client.1 " storage: .* passed"; then
    vm_ok client-storage "$(line_of /tmp/client.1 ' storage: ')"
    vm_log "throughput: $(line_of /tmp/client.1 ' storage: ' | sed 's/.*\(MB\/s=[0-9.]*\).*/\1/')"
else
    vm_fail client-storage "$(line_of /tmp/client.1 'result ') "
fi

# Keys typed on the emulated keyboard arrive as the client's "typed:" lines.
kbd_typed() { has_line /tmp/client.1 " typed: orv"; }
vm_wait 20 has_line /tmp/client.1 "device .* attached as serial" >/dev/null
_try=1
while [ "$_try" -le 4 ] && ! kbd_typed; do
    vm_mark host keys o r v ret
    vm_wait 8 kbd_typed
    _try=$((_try + 1))
done
if kbd_typed; then vm_ok client-keyboard "$(line_of /tmp/client.1 ' typed: ')"; else vm_fail client-keyboard "no typed: line"; fi

# ---- unshare: SIGTERM gives the stick back to usb-storage
vm_step "unshare by SIGTERM"
t0=$(vm_now_us)
kill -TERM "$SERVER_PID"
if vm_wait 30 stick_on usb-storage && dev=$(vm_wait_dev 30 block "$stick"); then
    vm_ok giveback-sigterm "$(vm_elapsed "$t0") s from SIGTERM to usb-storage and $dev"
    vm_storage_verify after-unshare "$dev"
else
    vm_fail giveback-sigterm "driver $(stick_driver)"
fi
wait "$SERVER_PID"
client_stop
show serverd-1 /tmp/serverd.1
show client-1 /tmp/client.1

# ---- kill -9 while shared, then a new start gives it back
vm_step "kill -9 while shared"
server_start /tmp/serverd.2 --share-all --devices="$VM_STICK_ID"
vm_wait 60 has_line /tmp/serverd.2 " shared as id " || vm_fail share-again "$(cat /tmp/serverd.2)"
kill -9 "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
if vm_wait 5 stick_driverless; then vm_ok killed-leaves-driverless; else vm_fail killed-leaves-driverless "driver $(stick_driver)"; fi
[ -s /run/orvex/held ] && vm_ok record-kept "$(cat /run/orvex/held)" || vm_fail record-kept "no /run/orvex/held"
t0=$(vm_now_us)
server_start /tmp/serverd.3
if vm_wait 60 stick_on usb-storage && dev=$(vm_wait_dev 30 block "$stick"); then
    vm_ok giveback-after-kill "$(vm_elapsed "$t0") s from the new start to usb-storage"
    vm_storage_verify after-kill "$dev"
else
    vm_fail giveback-after-kill "driver $(stick_driver)"
fi
server_stop
show serverd-3 /tmp/serverd.3

# ---- the stick unplugged while shared, and plugged again
vm_step "unplug while shared"
printf 'Windows Registry Editor Version 5.00\n\n[ServerSetting]\n"Is AutoShare Enabled"=dword:00000001\n' \
    >"$XDG_CONFIG_HOME/Pellmarch/Orvex-Server.reg"
server_start /tmp/serverd.4 --share-all --devices="$VM_STICK_ID"
vm_wait 60 has_line /tmp/serverd.4 " shared as id " || vm_fail share-for-unplug "$(cat /tmp/serverd.4)"
# A long run in the scratch area, so that requests are pending when the stick goes.
client_start /tmp/client.4 --storage-bytes=67108864 --storage-offset=$((VM_DISK_DATA_MIB * 1048576))
vm_wait 30 has_line /tmp/client.4 "attached as serial" || vm_fail attach-for-unplug "$(cat /tmp/client.4)"
sleep 1
vm_host_unplug stick
vm_wait 20 vm_usb_absent "$VM_STICK_ID" || vm_fail unplugged "still on the bus"
# USBD_STATUS_DEVICE_GONE is C0007000.
if vm_wait 40 has_line /tmp/client.4 " storage: .*FAILED.*C0007000"; then
    vm_ok pending-fail "$(line_of /tmp/client.4 ' storage: ')"
else
    vm_fail pending-fail "$(line_of /tmp/client.4 'result ')"
fi
if vm_wait 20 has_line /tmp/serverd.4 " removed" && vm_wait 20 has_line /tmp/client.4 " unshared\| detached by server"; then
    vm_ok client-sees-removal "$(line_of /tmp/client.4 ' unshared\| detached by server')"
else
    vm_fail client-sees-removal "server: $(tail -3 /tmp/serverd.4)"
fi
vm_host_plug stick
if vm_wait 30 lines_at_least /tmp/serverd.4 "listed: QEMU USB HARDDRIVE" 2 &&
    vm_wait 30 lines_at_least /tmp/serverd.4 ' shared as id ' 2; then
    vm_ok replug-shared-again "$(grep ' shared as id ' /tmp/serverd.4 | tail -1)"
else
    vm_fail replug-shared-again "$(tail -5 /tmp/serverd.4)"
fi
if vm_wait 30 lines_at_least /tmp/client.4 'attached as serial' 2; then
    vm_ok client-attaches-again "$(grep 'attached as serial' /tmp/client.4 | tail -1)"
else
    vm_fail client-attaches-again "$(tail -3 /tmp/client.4)"
fi
client_stop
stick=$(vm_usb_find "$VM_STICK_ID")
busid=${stick##*/}
t0=$(vm_now_us)
server_stop
if vm_wait 30 stick_on usb-storage && dev=$(vm_wait_dev 30 block "$stick"); then
    vm_ok giveback-after-replug "$(vm_elapsed "$t0") s"
    vm_storage_verify after-replug "$dev"
else
    vm_fail giveback-after-replug "driver $(stick_driver)"
fi
show serverd-4 /tmp/serverd.4
show client-4 /tmp/client.4
