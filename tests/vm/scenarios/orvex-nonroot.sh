# vm-timeout: 240
# The client without root: orvex-vhci-helper listens on its socket the way its socket unit
# has it (systemd-socket-activate, root:orvex 0660), orvex-serverd shares the stick as root,
# and orvex-client-cli, run by a member of the orvex group, attaches it to vhci-hcd through
# the helper; the known content reads back, and the detach frees the port. A user outside
# the group is refused before any port is taken, by the socket's mode and by the helper.

vm_orvex_setup
stick=$(vm_usb_find "$VM_STICK_ID")
show() { while read -r _l; do vm_log "$1: $_l"; done <"$2"; }
HELPER_SOCKET=/run/orvex-vhci-helper.sock

# The helper asks the user database; the member has orvex as a supplementary group only.
grep -q '^orvex:' /etc/group || echo "orvex:x:990:member" >>/etc/group
echo "member:x:1001:1001::/tmp/member:/bin/sh" >>/etc/passwd
echo "stranger:x:1002:1002::/tmp/stranger:/bin/sh" >>/etc/passwd
echo "member:x:1001:" >>/etc/group
echo "stranger:x:1002:" >>/etc/group
# Each user runs its own copy of the client: the program logs beside itself.
for u in member stranger; do
    mkdir -p "/tmp/$u/bin" "/tmp/$u/config/Pellmarch" "/tmp/$u/state"
    cp /opt/orvex/bin/orvex-client-cli "/tmp/$u/bin/"
    chown -R "$u:$u" "/tmp/$u"
done
# client USER: the command line of USER's orvex-client-cli attaching everything; su sets the
# groups from the database and execs the shell, which execs the client (so $! is the client).
client() {
    echo "HOME=/tmp/$1 XDG_CONFIG_HOME=/tmp/$1/config XDG_STATE_HOME=/tmp/$1/state" \
        "exec /tmp/$1/bin/orvex-client-cli --server=127.0.0.1:$VM_ORVEX_PORT --attach=all"
}
cleanup() {
    [ -n "$VM_ORVEX_CLIENT_PID" ] && kill -TERM "$VM_ORVEX_CLIENT_PID" 2>/dev/null
    [ -n "$VM_ORVEX_SERVER_PID" ] && kill -TERM "$VM_ORVEX_SERVER_PID" 2>/dev/null
    [ -n "$helper_pid" ] && kill -TERM "$helper_pid" 2>/dev/null
    wait
    rm -f "$HELPER_SOCKET"
    sed -i '/^member:\|^stranger:\|^orvex:/d' /etc/passwd /etc/group
    rm -rf /tmp/member /tmp/stranger
}

vm_step "helper"
systemd-socket-activate --seqpacket --listen="$HELPER_SOCKET" /opt/orvex/bin/orvex-vhci-helper \
    >/tmp/helper.log 2>&1 &
helper_pid=$!
if ! vm_wait 10 test -S "$HELPER_SOCKET"; then
    vm_fail helper-socket "no $HELPER_SOCKET"
    show helper /tmp/helper.log
    cleanup
    exit 1
fi
chgrp orvex "$HELPER_SOCKET" && chmod 0660 "$HELPER_SOCKET"
vm_ok helper-socket "$(stat -c '%U:%G %a' "$HELPER_SOCKET")"

vm_step "share"
if ! vm_orvex_share /tmp/serverd.log "$VM_STICK_ID"; then
    vm_fail share "the stick is not shared"
    show serverd /tmp/serverd.log
    cleanup
    exit 1
fi

vm_step "stranger"
su stranger -c "$(client stranger)" >/tmp/stranger.log 2>&1
rc=$?
if [ "$rc" != 0 ] && grep -q "needs root or the orvex group" /tmp/stranger.log; then
    vm_ok stranger-refused "status $rc: $(head -c 200 /tmp/stranger.log | tr '\n' ' ')"
else
    vm_fail stranger-refused "status $rc: $(tr '\n' '|' </tmp/stranger.log | tail -c 400)"
fi
vm_expect_eq stranger-no-port 0 "$(vm_vhci_ports_used)"
# The helper checks the peer itself too: with the socket open to everyone for a moment, the
# stranger's attach reaches it and is refused there.
chmod 0666 "$HELPER_SOCKET"
su stranger -c "$(client stranger)" >/tmp/stranger2.log 2>&1 &
stranger_pid=$!
helper_refused() { grep -q "refused attach of uid 1002 .*not root and not in the group" /tmp/helper.log; }
if vm_wait 30 helper_refused; then
    vm_ok stranger-refused-by-helper "$(grep -m1 "refused attach of uid 1002" /tmp/helper.log)"
else
    vm_fail stranger-refused-by-helper "no refusal in the helper's log"
fi
vm_expect_eq stranger-no-port-helper 0 "$(vm_vhci_ports_used)"
kill -TERM "$stranger_pid" 2>/dev/null
wait "$stranger_pid"
vm_log "stranger through the helper: $(tr '\n' '|' </tmp/stranger2.log | tail -c 300)"
chmod 0660 "$HELPER_SOCKET"

vm_step "member attach"
t0=$(vm_now_us)
su member -c "$(client member)" >/tmp/member.log 2>&1 &
VM_ORVEX_CLIENT_PID=$!
if ostick=$(vm_wait 60 vm_usb_find "$VM_STICK_ID" vhci >/dev/null && vm_usb_find "$VM_STICK_ID" vhci) &&
    odev=$(vm_wait_dev 60 block "$ostick"); then
    vm_ok member-attach "$odev, $(vm_elapsed "$t0") s from the attach to the block device"
    vm_expect_eq member-one-port 1 "$(vm_vhci_ports_used)"
    # The first 8 MiB of the known content: the data path is what the chain checks in full.
    vm_drop_caches
    vm_expect_eq member-md5-8MiB "$VM_DISK_MD5_8MIB" "$(vm_md5 "$odev" 0 8)"
else
    vm_fail member-attach "no block device through the helper"
fi
if grep -q "attached port [0-9]* for uid 1001 " /tmp/helper.log; then
    vm_ok helper-attached "$(grep -m1 "attached port" /tmp/helper.log)"
else
    vm_fail helper-attached "the helper did not attach for uid 1001"
fi

vm_step "member detach"
vm_check member-detach-status vm_orvex_detach
VM_ORVEX_CLIENT_PID=
ports_free() { [ "$(vm_vhci_ports_used)" = 0 ]; }
if vm_wait 20 vm_usb_absent "$VM_STICK_ID" vhci && vm_wait 10 ports_free; then
    vm_ok member-detach-gone
else
    vm_fail member-detach-gone "$(vm_vhci_ports_used) vhci ports still used"
fi
if grep -q "detached port [0-9]* for uid 1001" /tmp/helper.log; then
    vm_ok helper-detached
else
    vm_fail helper-detached "the helper did not detach for uid 1001"
fi

vm_step "unshare"
vm_check unshare-status vm_orvex_unshare
VM_ORVEX_SERVER_PID=
vm_check back-stick vm_wait 30 vm_usb_on "$VM_STICK_ID" usb-storage
cleanup
vm_check cleaned-up vm_usb_absent "$VM_STICK_ID" vhci
vm_finish || { show helper /tmp/helper.log; show member /tmp/member.log; show serverd /tmp/serverd.log; }
