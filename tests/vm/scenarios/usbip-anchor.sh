# vm-timeout: 1500
# The figures a relay must beat: Linux's own USB/IP relaying the emulated devices over
# loopback, beside the same devices on their own controller; and, when the machine has
# orvex-serverd and orvex-client-cli (--bin), Orvex relaying the stick the same way.
# The storage rounds are interleaved (direct, usbip, orvex, direct, usbip, orvex, ...), one
# repetition each, so that the boot's drift spreads over all three.
#   VM_REPS  repetitions of each storage figure per relay (default 5)

reps=${VM_REPS:-5}
stick=$(vm_usb_find "$VM_STICK_ID")
dev=$(vm_block_of "$stick")
kbd=$(vm_usb_find "$VM_KBD_ID")
ev=$(vm_wait_dev 10 input "$kbd")
tty=$(vm_wait_dev 10 tty "$(vm_usb_find "$VM_SERIAL_ID")")
round_mb=$(vm_storage_round_mb)

# Each path works directly first, so a failure below belongs to the relay.
vm_storage_verify direct "$dev"
vm_storage_write_verify direct "$dev"
vm_keys_expect direct-keys "$ev" a s d
vm_serial_send direct-serial "$tty" "orvex-direct-serial-$(vm_now_us)"

vm_check usbipd vm_usbipd_start || exit 1
orvex=0
if vm_orvex_available; then
    vm_orvex_setup
    orvex=1
fi

# round ROUND DEV: one repetition of every storage figure, with the guest's CPU time per MB.
round() {
    _m0=$(vm_machine_ticks)
    vm_storage_round "$1" "$2" 1
    vm_measure "$1" guest_cpu_ms_per_MB "$(vm_ms_per_mb $(( $(vm_machine_ticks) - _m0 )) "$round_mb")"
}
# direct_again NAME: the stick back on its own controller; its block device in $dev.
direct_again() {
    dev=$(vm_wait_dev 30 block "$(vm_usb_find "$VM_STICK_ID")") && return 0
    vm_fail "$1" "the stick did not come back on its own controller"
    return 1
}

# One cycle per repetition; the first one also checks each relay's data path.
cycle=1
while [ "$cycle" -le "$reps" ]; do
    vm_step "cycle $cycle of $reps"
    round direct "$dev"

    # The verify area is zeroed directly before each relay's first write check there.
    [ "$cycle" = 1 ] && vm_storage_clear_written "$dev"
    if rstick=$(vm_usbip_attach "$VM_STICK_ID") && rdev=$(vm_wait_dev 30 block "$rstick"); then
        vm_measure usbip attach_to_block_s "$(vm_elapsed_us_s "$(cat /tmp/vm.usbip-attach-us)")"
        if [ "$cycle" = 1 ]; then
            vm_ok usbip-attach-stick "$rdev"
            vm_storage_verify usbip "$rdev"
            vm_storage_write_verify usbip "$rdev"
        fi
        round usbip "$rdev"
        vm_check "usbip-detach-stick-$cycle" vm_usbip_detach "$VM_STICK_ID"
    else
        vm_fail "usbip-attach-stick-$cycle" "no block device through USB/IP"
    fi
    direct_again "usbip-stick-back-$cycle" || break
    [ "$cycle" = 1 ] && vm_storage_written usbip-write-direct "$dev"

    if [ "$orvex" = 1 ]; then
        [ "$cycle" = 1 ] && vm_storage_clear_written "$dev"
        if vm_orvex_share /tmp/serverd.log "$VM_STICK_ID"; then
            t0=$(vm_now_us)
            vm_orvex_attach /tmp/client.log
            if ostick=$(vm_wait 60 vm_usb_find "$VM_STICK_ID" vhci >/dev/null && vm_usb_find "$VM_STICK_ID" vhci) &&
                odev=$(vm_wait_dev 60 block "$ostick"); then
                vm_measure orvex attach_to_block_s "$(vm_elapsed_us_s "$t0")"
                if [ "$cycle" = 1 ]; then
                    vm_ok orvex-attach-stick "$odev"
                    vm_storage_verify orvex "$odev"
                    vm_storage_write_verify orvex "$odev"
                fi
                # CPU time of both Orvex processes over the figures only, not their start.
                c0=$(vm_cpu_ticks "$VM_ORVEX_SERVER_PID" "$VM_ORVEX_CLIENT_PID")
                round orvex "$odev"
                c1=$(vm_cpu_ticks "$VM_ORVEX_SERVER_PID" "$VM_ORVEX_CLIENT_PID")
                vm_measure orvex orvex_cpu_ms_per_MB "$(vm_ms_per_mb $((c1 - c0)) "$round_mb")"
            else
                vm_fail "orvex-attach-stick-$cycle" "no block device through Orvex"
                vm_log "client: $(tr '\n' '|' </tmp/client.log | tail -c 600)"
            fi
            vm_check "orvex-detach-$cycle" vm_orvex_detach
            vm_check "orvex-unshare-$cycle" vm_orvex_unshare
        else
            vm_fail "orvex-share-$cycle" "the stick was not shared"
        fi
        vm_wait 30 vm_usb_on "$VM_STICK_ID" usb-storage
        direct_again "orvex-stick-back-$cycle" || break
        [ "$cycle" = 1 ] && vm_storage_written orvex-write-direct "$dev"
    fi
    cycle=$((cycle + 1))
done
vm_compare usbip direct
[ "$orvex" = 1 ] && vm_compare orvex direct

vm_step "usbip: keyboard"
if rkbd=$(vm_usbip_attach "$VM_KBD_ID") && rev=$(vm_wait_dev 30 input "$rkbd"); then
    vm_ok usbip-attach-keyboard "$rev"
    vm_keys_expect usbip-keys "$rev" o r v
    vm_check usbip-detach-keyboard vm_usbip_detach "$VM_KBD_ID"
else
    vm_fail usbip-attach-keyboard "no input device through USB/IP"
fi

vm_step "usbip: serial converter"
if rser=$(vm_usbip_attach "$VM_SERIAL_ID") && rtty=$(vm_wait_dev 30 tty "$rser"); then
    vm_ok usbip-attach-serial "$rtty"
    vm_serial_send usbip-serial "$rtty" "orvex-usbip-serial-$(vm_now_us)"
    vm_check usbip-detach-serial vm_usbip_detach "$VM_SERIAL_ID"
else
    vm_fail usbip-attach-serial "no tty through USB/IP"
fi
