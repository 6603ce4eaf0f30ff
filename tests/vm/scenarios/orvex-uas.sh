# vm-timeout: 240
# vm-devices: uas
# A storage device that offers only UAS (QEMU's usb-uas, SuperSpeed) shared by orvex-serverd:
# through vhci-hcd, which has no streams, the uas driver would refuse it and nothing else
# would bind it, so orvex-client-cli's vhci bus refuses it before it takes a port, and says
# why in its log. After the unshare the device is back on uas with its content intact.

vm_orvex_setup
# Each program logs next to itself and holds its log exclusively: the client gets a folder
# of its own, or the server's log would keep it from writing one.
mkdir -p /tmp/client-bin && cp /opt/orvex/bin/orvex-client-cli /tmp/client-bin/
PATH=/tmp/client-bin:$PATH
CLIENT_LOG=/tmp/client-bin/vxlog.txt
vm_wait 30 vm_usb_find "$VM_UAS_ID" >/dev/null || { vm_fail uas-present "no $VM_UAS_ID on the bus"; exit 1; }
vm_expect_eq uas-direct-driver uas "$(vm_usb_driver "$VM_UAS_ID")"
refused() { grep -q "offers only UAS" "$CLIENT_LOG" 2>/dev/null; }

vm_step "share and attach"
vm_orvex_share /tmp/serverd.log "$VM_UAS_ID" || { vm_fail share "not shared"; exit 1; }
vm_orvex_attach /tmp/client.log
if vm_wait 30 refused; then
    vm_ok refused "$(grep -m1 "offers only UAS" "$CLIENT_LOG" | tr -d '\r')"
else
    vm_fail refused "no refusal in the client's log"
fi
# Nothing reaches vhci-hcd: no port held, no device left there without a driver (an attach
# would have come at once after the descriptors the refusal was decided on).
sleep 1
vm_expect_eq no-vhci-port 0 "$(vm_vhci_ports_used)"
vm_check no-vhci-device vm_usb_absent "$VM_UAS_ID" vhci

vm_step "detach and unshare"
vm_check detach-status vm_orvex_detach
vm_check unshare-status vm_orvex_unshare
if vm_wait 30 vm_usb_on "$VM_UAS_ID" uas && udev=$(vm_wait_dev 30 block "$(vm_usb_find "$VM_UAS_ID")"); then
    vm_ok back-uas "$udev"
    vm_storage_verify uas-after "$udev"
else
    vm_fail back-uas "driver '$(vm_usb_driver "$VM_UAS_ID")'"
fi
vm_finish || { vm_log "client: $(tr '\n' '|' </tmp/client.log)"; vm_log "server: $(tr '\n' '|' </tmp/serverd.log)"; }
