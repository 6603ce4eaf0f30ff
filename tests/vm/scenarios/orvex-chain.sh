# vm-timeout: 240
# The whole chain on real drivers at both ends: orvex-serverd shares the stick, the keyboard
# and the serial converter; orvex-client-cli attaches them over loopback to vhci-hcd, where
# usb-storage, usbhid and ftdi_sio drive them a second time. Then detach and unshare, and
# every device is back on its own driver.

vm_orvex_setup
ALL="$VM_STICK_ID,$VM_KBD_ID,$VM_SERIAL_ID"
stick=$(vm_usb_find "$VM_STICK_ID")
dev=$(vm_block_of "$stick")
show() { while read -r _l; do vm_log "$1: $_l"; done <"$2"; }

vm_step "share"
t0=$(vm_now_us)
if ! vm_orvex_share /tmp/serverd.log "$ALL"; then
    vm_fail share "not every device shared"
    show serverd /tmp/serverd.log
    exit 1
fi
vm_ok share "$(vm_elapsed "$t0") s from the start to three devices shared"

vm_step "attach"
t0=$(vm_now_us)
vm_orvex_attach /tmp/client.log
if ostick=$(vm_wait 60 vm_usb_find "$VM_STICK_ID" vhci >/dev/null && vm_usb_find "$VM_STICK_ID" vhci) &&
    odev=$(vm_wait_dev 60 block "$ostick"); then
    vm_ok attach-stick "$odev, $(vm_elapsed "$t0") s from the attach to the block device"
    vm_storage_verify orvex "$odev"
    vm_storage_write_verify orvex "$odev"
else
    vm_fail attach-stick "no block device through Orvex"
fi

if okbd=$(vm_wait 30 vm_usb_find "$VM_KBD_ID" vhci >/dev/null && vm_usb_find "$VM_KBD_ID" vhci) &&
    oev=$(vm_wait_dev 30 input "$okbd"); then
    vm_ok attach-keyboard "$oev"
    vm_keys_expect orvex-keys "$oev" o r v
else
    vm_fail attach-keyboard "no input device through Orvex"
fi

if oser=$(vm_wait 30 vm_usb_find "$VM_SERIAL_ID" vhci >/dev/null && vm_usb_find "$VM_SERIAL_ID" vhci) &&
    otty=$(vm_wait_dev 30 tty "$oser"); then
    vm_ok attach-serial "$otty"
    vm_serial_send orvex-serial "$otty" "orvex-chain-serial-$(vm_now_us)"
else
    vm_fail attach-serial "no tty through Orvex"
fi

vm_step "detach and unshare"
gone() { vm_usb_absent "$VM_STICK_ID" vhci && vm_usb_absent "$VM_KBD_ID" vhci && vm_usb_absent "$VM_SERIAL_ID" vhci; }
ports_free() { [ "$(vm_vhci_ports_used)" = 0 ]; }
vm_check detach-status vm_orvex_detach
if vm_wait 20 gone && vm_wait 10 ports_free; then vm_ok detach-gone; else vm_fail detach-gone "still under vhci"; fi
t0=$(vm_now_us)
vm_check unshare-status vm_orvex_unshare
for pair in "stick $VM_STICK_ID usb-storage" "keyboard $VM_KBD_ID usbhid" "serial $VM_SERIAL_ID ftdi_sio"; do
    set -- $pair
    if vm_wait 30 vm_usb_on "$2" "$3"; then
        vm_ok "back-$1" "$3 $(vm_elapsed "$t0") s after the unshare"
    else
        vm_fail "back-$1" "driver '$(vm_usb_driver "$2")', want $3"
    fi
done
if dev=$(vm_wait_dev 30 block "$(vm_usb_find "$VM_STICK_ID")"); then
    vm_storage_written orvex-write-direct "$dev"
else
    vm_fail orvex-write-direct "the stick has no block device on its own controller"
fi
vm_finish || { show serverd /tmp/serverd.log; show client /tmp/client.log; }
