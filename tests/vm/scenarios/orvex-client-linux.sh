# vm-timeout: 300
# Orvex's linux client backend on the kernel's vhci-hcd: a simulated server's devices,
# attached by orvex-client-cli without --simulate, driven by Linux's own usb-storage,
# usbhid and usbfs; then detach, a killed server and a killed client.

SIM_STORAGE_ID=0e91:5005
SIM_KBD_ID=0d42:4004
SIM_LOOP_ID=0c7d:3003
disk_mib=32
at_mib=8

export ORVEX_SIM_DISK_MIB=$disk_mib ORVEX_SIM_KEYBOARD_INTERVAL_MS=150
# Short keep-alive rounds, so a server killed is noticed within seconds.
export ORVEX_TEST_KEEPALIVE_MS=1000 ORVEX_TEST_KEEPALIVE_WAIT_MS=1000

start_server() {
    : >/tmp/serverd.log
    orvex-serverd --simulate=storage,keyboard,loopback --share-all >/tmp/serverd.log 2>&1 &
    spid=$!
    vm_wait 30 grep -q "shared as id" /tmp/serverd.log
}
start_client() {
    : >/tmp/client.log
    orvex-client-cli --server=127.0.0.1 --attach=all >/tmp/client.log 2>&1 &
    cpid=$!
}
all_gone() {
    vm_usb_absent "$SIM_STORAGE_ID" vhci && vm_usb_absent "$SIM_KBD_ID" vhci && vm_usb_absent "$SIM_LOOP_ID" vhci
}
ports_free() { [ "$(vm_vhci_ports_used)" = 0 ]; }
keys_seen() { [ -n "$(vm_key_presses /tmp/orvex.ev)" ]; }
show_logs() {
    vm_log "client: $(tr '\n' '|' </tmp/client.log | tail -c 600)"
    vm_log "server: $(tr '\n' '|' </tmp/serverd.log | tail -c 400)"
}

vm_step "orvex server and client"
vm_expect_eq vhci-ports-used-before 0 "$(vm_vhci_ports_used)"
start_server || { vm_fail server-start "no device shared"; show_logs; exit 1; }
t0=$(vm_now_us)
start_client

if vm_wait 60 vm_usb_find "$SIM_STORAGE_ID" vhci >/dev/null && stor=$(vm_usb_find "$SIM_STORAGE_ID" vhci) &&
    dev=$(vm_wait_dev 60 block "$stor"); then
    t1=$(vm_now_us)
    vm_ok storage-attach "$dev under $stor"
    vm_log "attach to block device: $(awk -v us=$((t1 - t0)) 'BEGIN { printf "%.2f", us / 1e6 }') s"
    vm_measure orvex attach_to_block_s "$(awk -v us=$((t1 - t0)) 'BEGIN { printf "%.2f", us / 1e6 }')"
    vm_expect_eq storage-size "$((disk_mib * 2048))" "$(cat /sys/class/block/${dev##*/}/size)"

    dd if=/dev/urandom of=/tmp/pat bs=1M count=16 2>/dev/null
    vm_clock; w0=$VM_NOW_NS
    if dd if=/tmp/pat of="$dev" bs=1M seek=$at_mib oflag=direct conv=fsync 2>/dev/null; then
        vm_clock; w1=$VM_NOW_NS
        dd if="$dev" of=/tmp/back bs=1M skip=$at_mib count=16 iflag=direct 2>/dev/null
        vm_clock; r1=$VM_NOW_NS
        vm_expect_eq storage-16MiB-readback "$(md5sum </tmp/pat | cut -d' ' -f1)" "$(md5sum </tmp/back | cut -d' ' -f1)"
        wr=$(awk -v ns=$((w1 - w0)) 'BEGIN { printf "%.1f", 16 * 1048576 * 1000 / ns }')
        rd=$(awk -v ns=$((r1 - w1)) 'BEGIN { printf "%.1f", 16 * 1048576 * 1000 / ns }')
        vm_measure orvex write_16MiB_odirect "$wr"
        vm_measure orvex read_16MiB_odirect "$rd"
        vm_log "16 MiB O_DIRECT at ${at_mib} MiB: write $wr MB/s, read $rd MB/s"
    else
        vm_fail storage-16MiB-write "dd to $dev failed"
    fi
    rm -f /tmp/pat /tmp/back
else
    vm_fail storage-attach "no block device for the simulated disk under vhci"
    show_logs
fi

if kbd=$(vm_usb_find "$SIM_KBD_ID" vhci) && ev=$(vm_wait_dev 30 input "$kbd"); then
    : >/tmp/orvex.ev
    dd if="$ev" of=/tmp/orvex.ev bs=24 2>/dev/null &
    rd=$!
    vm_wait 10 keys_seen
    kill "$rd" 2>/dev/null; wait "$rd" 2>/dev/null
    keys=$(vm_key_presses /tmp/orvex.ev)
    if [ -n "$keys" ]; then vm_ok keyboard-keys "key codes$keys on $ev"; else vm_fail keyboard-keys "no key press on $ev"; fi
else
    vm_fail keyboard-attach "no input device for the simulated keyboard under vhci"
fi

if vm_wait 30 vm_usb_find "$SIM_LOOP_ID" vhci >/dev/null && out=$(orvex-loopback-echo "$SIM_LOOP_ID" 65536 2>&1); then
    vm_ok loopback-echo "$out"
else
    vm_fail loopback-echo "${out:-no loopback device under vhci}"
fi

vm_step "detach from the client"
kill -TERM "$cpid"; wait "$cpid" 2>/dev/null
if vm_wait 20 all_gone; then vm_ok detach-devices-gone; else vm_fail detach-devices-gone "still under vhci"; fi
vm_wait 10 ports_free
vm_expect_eq detach-ports-free 0 "$(vm_vhci_ports_used)"

vm_step "server killed"
start_client
if vm_wait 60 vm_usb_find "$SIM_STORAGE_ID" vhci >/dev/null; then
    k0=$(vm_now_us)
    kill -9 "$spid"; wait "$spid" 2>/dev/null
    if vm_wait 30 all_gone; then
        vm_ok server-killed-devices-gone "after $(vm_elapsed_us_s "$k0") s"
        vm_measure orvex server_kill_to_gone_s "$(vm_elapsed_us_s "$k0")"
    else
        vm_fail server-killed-devices-gone "still under vhci"
        show_logs
    fi
    vm_wait 10 ports_free
    vm_expect_eq server-killed-ports-free 0 "$(vm_vhci_ports_used)"
else
    vm_fail server-killed-reattach "no device under vhci"
    show_logs
    kill -9 "$spid" 2>/dev/null
fi
kill -TERM "$cpid" 2>/dev/null; wait "$cpid" 2>/dev/null

vm_step "client killed"
start_server || vm_fail server-restart "no device shared"
start_client
if vm_wait 60 vm_usb_find "$SIM_STORAGE_ID" vhci >/dev/null; then
    k0=$(vm_now_us)
    kill -9 "$cpid"; wait "$cpid" 2>/dev/null
    if vm_wait 20 ports_free; then
        vm_ok client-killed-ports-free "after $(vm_elapsed_us_s "$k0") s"
    else
        vm_fail client-killed-ports-free "$(vm_vhci_ports_used) ports still in use"
    fi
    vm_check client-killed-devices-gone vm_wait 10 all_gone
else
    vm_fail client-killed-reattach "no device under vhci"
    show_logs
fi
kill -TERM "$spid" 2>/dev/null; wait "$spid" 2>/dev/null
