# vm-timeout: 1200
# The figures a relay must beat: Linux's own USB/IP relaying the emulated devices over
# loopback, beside the same devices on their own controller.
#   VM_REPS  repetitions of each storage figure per round (default 5)

reps=${VM_REPS:-5}
stick=$(vm_usb_find "$VM_STICK_ID")
dev=$(vm_block_of "$stick")
kbd=$(vm_usb_find "$VM_KBD_ID")
ev=$(vm_wait_dev 10 input "$kbd")
tty=$(vm_wait_dev 10 tty "$(vm_usb_find "$VM_SERIAL_ID")")

# Each path works directly first, so a failure below belongs to the relay.
vm_storage_verify direct "$dev"
vm_storage_write_verify direct "$dev"
vm_keys_expect direct-keys "$ev" a s d
vm_serial_send direct-serial "$tty" "orvex-direct-serial-$(vm_now_us)"

vm_storage_round direct-0 "$dev" "$reps"

vm_check usbipd vm_usbipd_start || exit 1

vm_step "usbip: stick"
if rstick=$(vm_usbip_attach "$VM_STICK_ID") && rdev=$(vm_wait_dev 30 block "$rstick"); then
    vm_ok usbip-attach-stick "$rdev"
    vm_storage_verify usbip "$rdev"
    vm_storage_write_verify usbip "$rdev"
    vm_storage_round usbip "$rdev" "$reps"
    vm_check usbip-detach-stick vm_usbip_detach "$VM_STICK_ID"
else
    vm_fail usbip-attach-stick "no block device through USB/IP"
fi

# Direct again after the relay: the same boot drifts, so each relay is compared with the
# direct rounds on both sides of it.
if dev=$(vm_wait_dev 30 block "$(vm_usb_find "$VM_STICK_ID")"); then
    vm_storage_written usbip-write-direct "$dev"
    vm_storage_round direct-1 "$dev" "$reps"
else
    vm_fail direct-stick-back "the stick did not come back on its own controller"
fi
vm_compare usbip direct-0 direct-1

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
