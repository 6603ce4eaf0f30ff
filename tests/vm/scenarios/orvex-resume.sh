# vm-timeout: 240
# A network drop in the middle of a copy to the Orvex-attached stick (linux backends on both
# ends, loopback TCP): both ends of the connection are torn down (ss -K) and every new
# connection to the server is refused for 5 s (a prohibit rule for 127.0.0.1). The client
# reconnects and resumes; the copy ends without an error, every byte reads back, and the
# block device never leaves.

vm_orvex_setup
show() { while read -r _l; do vm_log "$1: $_l"; done <"$2"; }
COPY_MIB=48
AT_MIB=$VM_DISK_DATA_MIB  # the scratch area

vm_step "share and attach"
if ! vm_orvex_share /tmp/serverd.log "$VM_STICK_ID"; then
    vm_fail share "the stick was not shared"
    show serverd /tmp/serverd.log
    exit 1
fi
vm_orvex_attach /tmp/client.log
if ! { ostick=$(vm_wait 60 vm_usb_find "$VM_STICK_ID" vhci >/dev/null && vm_usb_find "$VM_STICK_ID" vhci) &&
    odev=$(vm_wait_dev 60 block "$ostick"); }; then
    vm_fail attach-stick "no block device through Orvex"
    show client /tmp/client.log
    exit 1
fi
vm_ok attach-stick "$odev"
disconnects0=$(dmesg | grep -c 'USB disconnect')

dd if=/dev/urandom of=/tmp/vm.src bs=1M count=$COPY_MIB 2>/dev/null
want=$(md5sum </tmp/vm.src | cut -d' ' -f1)

# The block device is looked for every 100 ms while the copy runs.
: >/tmp/vm.missing
( while [ ! -e /tmp/vm.copied ]; do [ -b "$odev" ] || echo "$(vm_uptime)" >>/tmp/vm.missing; sleep 0.1; done ) &
watcher=$!

vm_step "copy with a drop in the middle"
t0=$(vm_now_us)
( dd if=/tmp/vm.src of="$odev" bs=64k seek=$((AT_MIB * 16)) oflag=direct conv=fsync 2>/tmp/vm.dd.err
  echo $? >/tmp/vm.dd.rc; vm_elapsed "$t0" >/tmp/vm.dd.s; : >/tmp/vm.copied ) &
copier=$!
sleep 0.5
if [ -e /tmp/vm.copied ]; then
    vm_fail drop-in-the-middle "the copy ended before the drop"
else
    # Loopback is routed by the local table, whose rule comes first: it moves behind the block.
    ip rule add pref 100 lookup local && ip rule del pref 0 &&
        ip rule add pref 10 to 127.0.0.1/32 type prohibit || vm_fail partition "the block rule was not taken"
    killed=$(ss -K -tn "( sport = :$VM_ORVEX_PORT or dport = :$VM_ORVEX_PORT )" 2>/dev/null | grep -c ESTAB)
    vm_ok drop "$killed connection ends torn down at $(vm_uptime) s"
    sleep 5
    ip rule del pref 10
    ip rule add pref 0 lookup local && ip rule del pref 100
fi
vm_wait 120 test -e /tmp/vm.copied || vm_fail copy-ends "the copy never ended"
wait "$copier" "$watcher" 2>/dev/null
vm_expect_eq copy-status 0 "$(cat /tmp/vm.dd.rc 2>/dev/null)"
vm_log "the copy of $COPY_MIB MiB took $(cat /tmp/vm.dd.s 2>/dev/null) s"
[ -s /tmp/vm.dd.err ] && vm_log "dd: $(tr '\n' '|' </tmp/vm.dd.err)"
if [ -s /tmp/vm.missing ]; then
    vm_fail block-device-stays "$odev missing at $(head -1 /tmp/vm.missing) s"
else
    vm_ok block-device-stays "$odev"
fi
vm_expect_eq no-unplug "$disconnects0" "$(dmesg | grep -c 'USB disconnect')"
if vm_lines_at_least /tmp/client.log " reconnecting" 1 && vm_lines_at_least /tmp/client.log " resumed" 1; then
    vm_ok resumed "$(grep -E ' (reconnecting|resumed)$' /tmp/client.log | tr '\n' '|')"
else
    vm_fail resumed "no resume in the client's output"
fi
vm_drop_caches
vm_expect_eq readback-orvex "$want" "$(vm_md5 "$odev" "$AT_MIB" "$COPY_MIB")"

vm_step "detach and unshare"
vm_check detach-status vm_orvex_detach
vm_check unshare-status vm_orvex_unshare
if dev=$(vm_wait_dev 30 block "$(vm_usb_find "$VM_STICK_ID")"); then
    vm_drop_caches
    vm_expect_eq readback-direct "$want" "$(vm_md5 "$dev" "$AT_MIB" "$COPY_MIB")"
else
    vm_fail readback-direct "the stick has no block device on its own controller"
fi
rm -f /tmp/vm.src
vm_finish || { show serverd /tmp/serverd.log; show client /tmp/client.log; }
