# vm-timeout: 180
# The usbfs side of the server's linux backend on real kernel drivers: usbfs-probe (built
# from tests/server/platform/linux, passed with --bin) takes the stick and the keyboard from
# usb-storage and usbhid, runs URB packets on them through the stub's device object, and
# gives them back. Afterwards both work on their own drivers again, and what the probe
# wrote through usbfs is on the stick.

stick=$(vm_usb_find "$VM_STICK_ID")
kbd=$(vm_usb_find "$VM_KBD_ID")
dev=$(vm_block_of "$stick")

# The verify area holds something else before the probe writes there.
dd if=/dev/zero of="$dev" bs=1M seek="$VM_DISK_VERIFY_AT_MIB" count=8 oflag=direct conv=fsync 2>/dev/null
vm_drop_caches
if [ "$(vm_md5 "$dev" "$VM_DISK_VERIFY_AT_MIB" 8)" != "$VM_DISK_MD5_8MIB" ]; then
    vm_ok verify-area-cleared
else
    vm_fail verify-area-cleared "still holds the known content"
fi

# The kernel's own reads in the same boot, beside the probe's figures.
vm_log "direct read_1MiB_odirect before: $(vm_rate read "$dev" 1024 32 0 direct) MB/s"

vm_step "usbfs probe"
t0=$(vm_now_us)
usbfs-probe --stick "$VM_STICK_ID" --kbd "$VM_KBD_ID" --data-mib "$VM_DISK_DATA_MIB" \
    --verify-at-mib "$VM_DISK_VERIFY_AT_MIB" --out /tmp/usbfs.bin
vm_expect_eq usbfs-probe-status 0 "$?"
vm_log "probe ran $(vm_elapsed "$t0") s"
vm_expect_eq usbfs-read-md5 "$VM_DISK_MD5" "$(md5sum /tmp/usbfs.bin | cut -d' ' -f1)"
rm -f /tmp/usbfs.bin

vm_step "devices back on their drivers"
t1=$(vm_now_us)
if bdev=$(vm_wait_dev 30 block "$stick"); then
    vm_ok usbfs-block-back "$bdev after $(vm_elapsed "$t1") s"
    vm_storage_verify usbfs-after-give-back "$bdev"
    vm_storage_written usbfs-written-seen-directly "$bdev"
    vm_log "direct read_1MiB_odirect after: $(vm_rate read "$bdev" 1024 32 0 direct) MB/s"
else
    vm_fail usbfs-block-back "no block device after give-back"
fi
if ev=$(vm_wait_dev 30 input "$kbd"); then
    vm_ok usbfs-input-back "$ev"
    vm_keys_expect usbfs-keys-after-give-back "$ev" o r v
else
    vm_fail usbfs-input-back "no input device after give-back"
fi
