# vm-timeout: 420
# The short CI run: the machine boots, the stick's known content reads back intact through
# Linux USB/IP, and a key typed into the emulated keyboard reaches evdev through USB/IP.

stick=$(vm_usb_find "$VM_STICK_ID")
vm_storage_verify direct "$(vm_block_of "$stick")"

vm_check usbipd vm_usbipd_start || exit 1

vm_step "usbip attach stick"
if rstick=$(vm_usbip_attach "$VM_STICK_ID") && rdev=$(vm_wait_dev 30 block "$rstick"); then
    vm_ok usbip-attach-stick "$rdev"
    vm_storage_verify usbip "$rdev"
else
    vm_fail usbip-attach-stick "no block device through USB/IP"
fi

vm_step "usbip attach keyboard"
if rkbd=$(vm_usbip_attach "$VM_KBD_ID") && rev=$(vm_wait_dev 30 input "$rkbd"); then
    vm_ok usbip-attach-keyboard "$rev"
    vm_keys_expect usbip-keys "$rev" o r v
else
    vm_fail usbip-attach-keyboard "no input device through USB/IP"
fi
