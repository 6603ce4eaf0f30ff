# Library of the test machine, sourced by init and by every scenario (busybox sh).
# Reports go to the console as marker lines "@@VM@@ <kind> <words>..." (README.md).

VM_FAIL_FLAG=/tmp/vm.failed
VM_USBIP_PORT=3240

vm_mark() { echo "@@VM@@ $*"; }
vm_log() { vm_mark log "$*"; }
vm_uptime() { cut -d' ' -f1 /proc/uptime; }

# Nanosecond clock without forking: the dd runs it times are short.
vm_clock() {
    { read -r _; read -r _; read -r _ _ VM_NOW_NS _; } </proc/timer_list
}
vm_now_us() { vm_clock; echo $((VM_NOW_NS / 1000)); }
# Seconds since a vm_now_us value, to the millisecond.
vm_elapsed() {
    vm_clock
    _ms=$(( (VM_NOW_NS / 1000 - $1) / 1000 ))
    printf '%d.%03d\n' $((_ms / 1000)) $((_ms % 1000))
}

# ---------------------------------------------------------------- results

vm_ok() { _n=$1; shift; vm_mark check "$_n" ok "$*"; }
vm_fail() {
    _n=$1; shift
    vm_mark check "$_n" fail "$*"
    VM_FAILED=1
    : >"$VM_FAIL_FLAG"
}
# vm_check NAME COMMAND...: ok when the command succeeds.
vm_check() {
    _n=$1; shift
    if "$@"; then vm_ok "$_n"; else vm_fail "$_n" "$*"; fi
}
# vm_expect_eq NAME EXPECTED ACTUAL
vm_expect_eq() {
    if [ "$2" = "$3" ]; then vm_ok "$1" "$3"; else vm_fail "$1" "expected $2, got $3"; fi
}
# Status of the scenario: failed if any check failed, in this shell or a child.
vm_finish() { [ ! -e "$VM_FAIL_FLAG" ]; }

vm_step() { vm_mark step "$*" "$(vm_uptime)"; }
# vm_measure ROUND METRIC VALUE: one repetition of a figure (MB/s).
vm_measure() { vm_mark measure "$1" "$2" "$3"; }
# vm_compare RELAY_ROUND DIRECT_ROUND...: a table row per metric of RELAY_ROUND, beside the
# median of the direct rounds measured around it.
vm_compare() { vm_mark compare "$@"; }

# vm_wait SECONDS COMMAND...: retries the command every 0.2 s until it succeeds.
vm_wait() {
    _end=$(( $(vm_now_us) + $1 * 1000000 )); shift
    while :; do
        "$@" && return 0
        [ "$(vm_now_us)" -ge "$_end" ] && return 1
        sleep 0.2
    done
}

# ---------------------------------------------------------------- devices

# vm_usb_find VID:PID [direct|vhci]: sysfs path of the USB device, on the emulated
# controller (direct, the default) or on vhci_hcd. Bus numbers shift with the 8 vhci
# controllers, so devices are found by their IDs and where they hang.
vm_usb_find() {
    _vid=${1%:*}; _pid=${1#*:}
    for _d in /sys/bus/usb/devices/*; do
        case ${_d##*/} in *:*|usb*) continue ;; esac
        [ "$(cat "$_d/idVendor" 2>/dev/null)" = "$_vid" ] || continue
        [ "$(cat "$_d/idProduct" 2>/dev/null)" = "$_pid" ] || continue
        _p=$(readlink -f "$_d")
        case "$_p" in
            */vhci_hcd.*) [ "${2:-direct}" = vhci ] || continue ;;
            *) [ "${2:-direct}" = direct ] || continue ;;
        esac
        echo "$_p"
        return 0
    done
    return 1
}

# The node under /dev of a class device (block/sd*, input/event*, tty/ttyUSB*) below
# a USB device's sysfs path, once it is usable.
vm_class_dev() {
    for _c in $2; do
        [ -e "$_c" ] || continue
        case "$(readlink -f "$_c")" in "$1"/*) ;; *) continue ;; esac
        _node=/dev/$3${_c##*/}
        [ -e "$_node" ] || continue
        echo "$_node"
        return 0
    done
    return 1
}
vm_block_of() {
    for _c in /sys/class/block/sd*; do
        case "$_c" in *[0-9]) continue ;; esac
        _b=$(vm_class_dev "$1" "$_c" "") || continue
        [ "$(cat "$_c/size" 2>/dev/null)" -gt 0 ] 2>/dev/null || continue
        echo "$_b"
        return 0
    done
    return 1
}
vm_input_of() { vm_class_dev "$1" "/sys/class/input/event*" input/; }
vm_tty_of() { vm_class_dev "$1" "/sys/class/tty/ttyUSB* /sys/class/tty/ttyACM*" ""; }

# vm_wait_dev SECONDS block|input|tty USB_PATH: prints the node once it is there.
vm_wait_dev() {
    _end=$(( $(vm_now_us) + $1 * 1000000 ))
    while :; do
        "vm_$2_of" "$3" && return 0
        [ "$(vm_now_us)" -ge "$_end" ] && return 1
        sleep 0.2
    done
}

# ---------------------------------------------------------------- Linux USB/IP

vm_usbipd_listening() { netstat -ltn 2>/dev/null | grep -q ":$VM_USBIP_PORT "; }
vm_usbipd_start() {
    mkdir -p /var/run/vhci_hcd
    usbipd -4 -D || return 1
    vm_wait 10 vm_usbipd_listening
}

# vm_usbip_port BUSID: the vhci port that imports the remote device BUSID.
vm_usbip_port() {
    usbip port 2>/dev/null | awk -v want="/$1" '
        /^Port [0-9]+:/ { port = $2; sub(":", "", port); port += 0 }
        /usbip:\/\// { n = split($NF, a, "/"); if ("/" a[n] == want) { print port; exit } }'
}

vm_usb_absent() { ! vm_usb_find "$@" >/dev/null; }
vm_busid() { _d=$(vm_usb_find "$1") && echo "${_d##*/}"; }

# vm_usbip_attach VID:PID: binds the device to usbip-host, imports it over loopback and
# prints its sysfs path under vhci_hcd.
vm_usbip_attach() {
    _bus=$(vm_busid "$1") || { vm_log "usbip: $1 not found"; return 1; }
    usbip bind -b "$_bus" >/dev/null || return 1
    # When the attach started, for the attach-to-usable figure (this runs in a subshell).
    vm_now_us >/tmp/vm.usbip-attach-us
    usbip attach -r 127.0.0.1 -b "$_bus" >/dev/null || return 1
    vm_wait 30 vm_usb_find "$1" vhci >/dev/null || { vm_log "usbip: $1 not under vhci"; return 1; }
    vm_usb_find "$1" vhci
}

# vm_usbip_detach VID:PID: the reverse; the device is back on its own driver after it.
vm_usbip_detach() {
    _bus=$(vm_busid "$1") || return 1
    _port=$(vm_usbip_port "$_bus")
    [ -n "$_port" ] && usbip detach -p "$_port" >/dev/null
    vm_wait 30 vm_usb_absent "$1" vhci || { vm_log "usbip: $1 still under vhci"; return 1; }
    usbip unbind -b "$_bus" >/dev/null || return 1
    vm_wait 30 test -e "/sys/bus/usb/devices/$_bus:1.0/driver"
}

# ---------------------------------------------------------------- storage

# vm_md5 DEV OFFSET_MIB MIB: md5 of a range of the device (buffered read).
vm_md5() {
    dd if="$1" bs=1M skip="$2" count="$3" 2>/dev/null | md5sum | cut -d' ' -f1
}

vm_drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# vm_rate read|write DEV BS_KIB MIB OFFSET_MIB direct|buffered: MB/s (10^6 bytes/s).
vm_rate() {
    _n=$(( $4 * 1024 / $3 )); _at=$(( $5 * 1024 / $3 ))
    _fl=""
    if [ "$1" = read ]; then
        [ "$6" = direct ] && _fl=iflag=direct || vm_drop_caches
        vm_clock; _t0=$VM_NOW_NS
        dd if="$2" of=/dev/null bs="$3"k count="$_n" skip="$_at" $_fl 2>/dev/null || return 1
    else
        [ "$6" = direct ] && _fl=oflag=direct
        vm_clock; _t0=$VM_NOW_NS
        dd if=/dev/zero of="$2" bs="$3"k count="$_n" seek="$_at" conv=fsync $_fl 2>/dev/null || return 1
    fi
    vm_clock
    awk -v b=$(( $4 * 1048576 )) -v ns=$((VM_NOW_NS - _t0)) 'BEGIN { printf "%.1f\n", b * 1000 / ns }'
}

# The storage figures every relay is compared on: name, direction, block KiB, mode.
# Reads cover the known content, writes the scratch area.
VM_STORAGE_METRICS="
read_1MiB_odirect read 1024 direct
write_1MiB_odirect write 1024 direct
read_64KiB_odirect read 64 direct
write_64KiB_odirect write 64 direct
read_1MiB_buffered read 1024 buffered
"
VM_BENCH_MIB_1M=${VM_BENCH_MIB_1M:-64}
VM_BENCH_MIB_64K=${VM_BENCH_MIB_64K:-32}

# vm_storage_round ROUND DEV REPS: every storage metric REPS times, interleaved so that
# drift during the round spreads over all of them.
vm_storage_round() {
    vm_step "storage round $1 on $2"
    _r=0
    while [ "$_r" -lt "$3" ]; do
        echo "$VM_STORAGE_METRICS" | while read -r _m _dir _bs _mode; do
            [ -n "$_m" ] || continue
            _mib=$VM_BENCH_MIB_1M; [ "$_bs" -lt 1024 ] && _mib=$VM_BENCH_MIB_64K
            _off=0; [ "$_dir" = write ] && _off=$VM_DISK_DATA_MIB
            if _v=$(vm_rate "$_dir" "$2" "$_bs" "$_mib" "$_off" "$_mode"); then
                vm_measure "$1" "$_m" "$_v"
            else
                vm_fail "rate-$1-$_m" "dd failed on $2"
            fi
        done
        _r=$((_r + 1))
    done
}

# vm_storage_verify NAME DEV: the known content reads back intact.
vm_storage_verify() {
    vm_drop_caches
    vm_expect_eq "$1-md5" "$VM_DISK_MD5" "$(vm_md5 "$2" 0 "$VM_DISK_DATA_MIB")"
}

# vm_storage_write_verify NAME DEV: the first 8 MiB of the known content, written through DEV
# (O_DIRECT) to the verify area, read back the same. vm_storage_written checks it again later,
# e.g. directly after the relay is gone.
vm_storage_write_verify() {
    dd if="$2" of=/tmp/vm.src bs=1M count=8 2>/dev/null &&
        dd if=/tmp/vm.src of="$2" bs=1M seek="$VM_DISK_VERIFY_AT_MIB" oflag=direct conv=fsync 2>/dev/null ||
        { vm_fail "$1-write" "dd through $2"; rm -f /tmp/vm.src; return 1; }
    rm -f /tmp/vm.src
    vm_storage_written "$1-write" "$2"
}
# vm_storage_clear_written DEV: zeros over the verify area, so a later write check there
# cannot pass on an earlier write.
vm_storage_clear_written() {
    dd if=/dev/zero of="$1" bs=1M seek="$VM_DISK_VERIFY_AT_MIB" count=8 oflag=direct conv=fsync 2>/dev/null
}
# 10^6 bytes one vm_storage_round repetition moves.
vm_storage_round_mb() {
    awk -v mib=$((3 * VM_BENCH_MIB_1M + 2 * VM_BENCH_MIB_64K)) 'BEGIN { printf "%.3f\n", mib * 1.048576 }'
}
vm_storage_written() {
    vm_drop_caches
    vm_expect_eq "$1" "$VM_DISK_MD5_8MIB" "$(vm_md5 "$2" "$VM_DISK_VERIFY_AT_MIB" 8)"
}

# ---------------------------------------------------------------- keyboard

# Linux key codes of the QEMU key names the scenarios type.
vm_keycode() {
    case $1 in
        a) echo 30 ;; s) echo 31 ;; d) echo 32 ;; f) echo 33 ;; u) echo 22 ;;
        b) echo 48 ;; o) echo 24 ;; r) echo 19 ;; v) echo 47 ;; x) echo 45 ;;
        ret) echo 28 ;; spc) echo 57 ;; *) return 1 ;;
    esac
}

# vm_keys_expect NAME EVDEV KEY...: has the host type the keys through QMP and checks that
# evdev reports their presses in order (auto-repeats and releases aside). Retried: the host
# types once per request.
vm_keys_expect() {
    _name=$1; _ev=$2; shift 2
    _want=""
    for _k in "$@"; do _want="$_want $(vm_keycode "$_k")"; done
    _try=1
    while [ "$_try" -le 5 ]; do
        : >/tmp/vm.ev
        # Fixed-size reads of whole struct input_event (24 bytes on x86-64).
        dd if="$_ev" of=/tmp/vm.ev bs=24 2>/dev/null &
        _rd=$!
        # Keys typed before the reader has the device open would be lost.
        vm_wait 10 vm_has_open "$_rd" "$_ev"
        vm_mark host keys "$@"
        _end=$(( $(vm_now_us) + 8000000 ))
        while :; do
            _got=$(vm_key_presses /tmp/vm.ev)
            [ "$_got" = "$_want" ] && break
            [ "$(vm_now_us)" -ge "$_end" ] && break
            sleep 0.2
        done
        kill "$_rd" 2>/dev/null; wait "$_rd" 2>/dev/null
        if [ "$_got" = "$_want" ]; then
            vm_ok "$_name" "key codes$_got on $_ev (try $_try)"
            return 0
        fi
        vm_log "$_name: try $_try saw key codes '$_got', want '$_want'"
        _try=$((_try + 1))
    done
    vm_fail "$_name" "no key presses$_want on $_ev"
    return 1
}
# Codes of the EV_KEY presses (value 1) in a file of input events.
vm_key_presses() {
    od -An -v -tu2 -w24 "$1" 2>/dev/null | awk '$9 == 1 && $11 == 1 && $12 == 0 { printf " %d", $10 }'
}
# vm_has_open PID FILE: the process has FILE open.
vm_has_open() {
    for _fd in /proc/"$1"/fd/*; do
        [ "$(readlink "$_fd")" = "$2" ] && return 0
    done
    return 1
}

# ---------------------------------------------------------------- serial

# vm_serial_send NAME TTY TOKEN: writes a line to the converter; the host checks that it
# arrived in the file behind the emulated serial port.
vm_serial_send() {
    stty -F "$2" raw -echo 115200 || { vm_fail "$1" "stty $2"; return 1; }
    printf '%s\n' "$3" >"$2" || { vm_fail "$1" "write $2"; return 1; }
    vm_mark host expect-serial "$1" "$3"
}

# ---------------------------------------------------------------- hot-plug

# vm_host_unplug NAME / vm_host_plug NAME: the host takes an emulated device off the bus
# (QMP device_del) or plugs it in again (device_add). NAME: stick.
vm_host_unplug() { vm_mark host usb-unplug "$1"; }
vm_host_plug() { vm_mark host usb-plug "$1"; }

# ---------------------------------------------------------------- vhci_hcd

# vm_vhci_ports_used: how many vhci ports hold a device (sta other than 004).
vm_vhci_ports_used() {
    cat /sys/devices/platform/vhci_hcd.*/status* 2>/dev/null |
        awk '($1 == "hs" || $1 == "ss") && $3 != "004" { n++ } END { print n + 0 }'
}
# vm_elapsed_us_s T0_US: seconds since a vm_now_us reading, two decimals.
vm_elapsed_us_s() { awk -v us=$(( $(vm_now_us) - $1 )) 'BEGIN { printf "%.2f", us / 1e6 }'; }

# ---------------------------------------------------------------- Orvex on both ends

VM_ORVEX_PORT=4540

# vm_orvex_setup: a profile in /tmp and the stub's INF beside the programs, as an installed
# server has it (--bin carries only the programs).
vm_orvex_setup() {
    export HOME=/tmp/orvex-home XDG_CONFIG_HOME=/tmp/orvex-home/config XDG_STATE_HOME=/tmp/orvex-home/state
    # The server waits this long for a client's answer to a detach; 10 s would dominate.
    export ORVEX_TEST_DISCONNECT_WAIT_MS=2000
    mkdir -p "$XDG_CONFIG_HOME/Pellmarch" "$XDG_STATE_HOME" /opt/orvex/bin/drivers
    echo "; Orvex USB Device Stub" >/opt/orvex/bin/drivers/mirelo-stub.inf
}
vm_orvex_available() { command -v orvex-serverd >/dev/null && command -v orvex-client-cli >/dev/null; }
# vm_lines_at_least FILE PATTERN N: FILE has N lines matching PATTERN.
vm_lines_at_least() { [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ]; }

# vm_orvex_share LOG VID:PID,...: orvex-serverd shares these devices (VM_ORVEX_SERVER_PID);
# returns once each is shared.
vm_orvex_share() {
    : >"$1"
    orvex-serverd --port=$VM_ORVEX_PORT --share-all --devices="$2" >"$1" 2>&1 &
    VM_ORVEX_SERVER_PID=$!
    _n=$(echo "$2" | tr ',' '\n' | grep -c .)
    vm_wait 90 vm_lines_at_least "$1" " shared as id " "$_n" ||
        { vm_log "orvex-serverd: $(tr '\n' '|' <"$1" | tail -c 600)"; return 1; }
}
# vm_orvex_attach LOG: orvex-client-cli attaches every shared device to vhci-hcd
# (VM_ORVEX_CLIENT_PID).
vm_orvex_attach() {
    : >"$1"
    orvex-client-cli --server=127.0.0.1:$VM_ORVEX_PORT --attach=all >"$1" 2>&1 &
    VM_ORVEX_CLIENT_PID=$!
}
# SIGTERM detaches every device (client) or unshares it (server); both end with 0.
vm_orvex_detach() { kill -TERM "$VM_ORVEX_CLIENT_PID" 2>/dev/null && wait "$VM_ORVEX_CLIENT_PID"; }
vm_orvex_unshare() { kill -TERM "$VM_ORVEX_SERVER_PID" 2>/dev/null && wait "$VM_ORVEX_SERVER_PID"; }

# vm_usb_driver VID:PID: the driver of the directly attached device's first interface.
vm_usb_driver() {
    _d=$(vm_usb_find "$1") && _l=$(readlink "$_d/${_d##*/}:1.0/driver" 2>/dev/null) && echo "${_l##*/}"
}
vm_usb_on() { [ "$(vm_usb_driver "$1")" = "$2" ]; }

# ---------------------------------------------------------------- CPU time

# vm_cpu_ticks PID...: user + system time of the processes, in clock ticks (USER_HZ, 100/s).
vm_cpu_ticks() {
    _t=0
    for _p in "$@"; do
        # Fields 14 and 15 of /proc/PID/stat; the programs' names hold no spaces.
        set -- $(cat "/proc/$_p/stat" 2>/dev/null) && _t=$((_t + ${14:-0} + ${15:-0}))
    done
    echo "$_t"
}
# vm_machine_ticks: the guest's busy time over all CPUs (every /proc/stat field but idle
# and iowait), in clock ticks.
vm_machine_ticks() {
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat
}
# vm_ms_per_mb TICKS MB: CPU milliseconds per 10^6 bytes.
vm_ms_per_mb() { awk -v t="$1" -v mb="$2" 'BEGIN { printf "%.2f\n", t * 10 / mb }'; }
