#!/usr/bin/env bash
# packaging/check-package.sh BUILD_DIR -- the package's check (CI): builds the
# .deb in BUILD_DIR with cpack, installs it with apt-get, runs the installed
# orvex-serverd --simulate and orvex-client-cli --simulate pair, checks the
# installed units, desktop files, metadata and man pages, removes the package
# and checks that none of its files and folders is left. Uses sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo --preserve-env=DEBIAN_FRONTEND)
export DEBIAN_FRONTEND=noninteractive

# The units and man pages name /usr: the build folder must install there.
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
rm -f "$build"/orvex_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/orvex_*.deb)
echo "== $deb"
dpkg-deb -I "$deb" | sed -n 's/^ Depends:/  Depends:/p'

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-package-XXXXXX")
server_pid=
client_pid=
cleanup() {
  [[ -n $client_pid ]] && "${SUDO[@]}" kill -KILL "$client_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && "${SUDO[@]}" kill -KILL "$server_pid" 2>/dev/null || true
  "${SUDO[@]}" rm -rf "$work"
  [[ -n ${member:-} ]] && getent passwd "$member" >/dev/null && "${SUDO[@]}" userdel "$member" || true
}
trap cleanup EXIT

"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
dpkg -L orvex >"$work/files"
failed=0
fail() { echo "check-package: $*" >&2; failed=1; }

echo "== installed programs"
for p in Orvex-Server Orvex-Client orvex-serverd orvex-client-cli; do
  [[ $(command -v "$p") == /usr/bin/$p ]] || fail "$p is not on PATH in /usr/bin"
  "$p" --version | grep -qx "$p [0-9.]*" || fail "$p --version"
done
/usr/libexec/orvex/orvex-vhci-helper --version >/dev/null || fail "orvex-vhci-helper --version"
getent group orvex >/dev/null || fail "no orvex group"
[[ $(stat -c '%G %a' /run/orvex) == "orvex 2770" ]] || fail "/run/orvex is not root:orvex 2770"

echo "== the installed demo pair, as an unprivileged user"
# Not as root: the log goes beside the program when that folder is writable.
chmod 0755 "$work"
as_user() {
  local home=$1 out=$2
  shift 2
  mkdir -p "$work/$home" && "${SUDO[@]}" chown nobody "$work/$home"
  (cd "$work/$home" && exec "${SUDO[@]}" setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
     env HOME="$work/$home" XDG_CONFIG_HOME="$work/$home/config" XDG_DATA_HOME="$work/$home/data" \
     XDG_STATE_HOME="$work/$home/state" ORVEX_SIM_DISK_MIB=2 "$@" >"$out" 2>&1) &
}
wait_for() {
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "timed out waiting for \"$2\" in $(basename "$1")"
  return 1
}
as_user server "$work/server.out" orvex-serverd --simulate=storage,loopback,keyboard --share-all --port=0
server_pid=$!
if wait_for "$work/server.out" "listening on port " 20; then
  port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/server.out" | head -1)
  for i in 0 1 2; do wait_for "$work/server.out" "device $i shared as id" 20 || true; done
  as_user client "$work/client.out" orvex-client-cli --server="127.0.0.1:$port" --simulate --attach=all \
    --storage-bytes=1048576
  client_pid=$!
  wait_for "$work/client.out" " storage: state=" 60 || true
  wait_for "$work/client.out" " loopback: state=" 60 || true
  wait_for "$work/client.out" " typed: " 30 || true
  "${SUDO[@]}" kill -TERM "$client_pid"; client_rc=0; wait "$client_pid" || client_rc=$?; client_pid=
fi
"${SUDO[@]}" kill -TERM "$server_pid"; server_rc=0; wait "$server_pid" || server_rc=$?; server_pid=
for driver in storage loopback; do
  grep -F " $driver: state=" "$work/client.out" | grep -q " passed" || fail "$driver did not pass"
done
[[ ${client_rc:-1} -eq 0 && $server_rc -eq 0 ]] || fail "exit codes: client ${client_rc:-none}, server $server_rc"
[[ $failed -eq 0 ]] || { sed 's/^/  server: /' "$work/server.out"; sed 's/^/  client: /' "$work/client.out" 2>/dev/null; }
# The shares above needed the stub's INF, which lies only in /usr/share/orvex.
grep -hE "shared as id| state=| typed: " "$work/server.out" "$work/client.out" | sed 's/^/  /'
ls /usr/bin | grep -qi '\.log$\|\.txt$' && fail "a log was written beside the installed programs"

echo "== the installed helper, socket-activated, asked by a stranger and by a member"
# Speed 0 is refused by every member whether or not vhci-hcd is loaded, so
# nothing is attached; a stranger is refused before that, by the peer check.
helper_socket=$work/helper.sock
"${SUDO[@]}" systemd-socket-activate --seqpacket --listen="$helper_socket" \
  /usr/libexec/orvex/orvex-vhci-helper 2>"$work/helper.log" &
helper_pid=$!
for ((i = 0; i < 50; i++)); do [[ -S $helper_socket ]] && break; sleep 0.1; done
"${SUDO[@]}" chmod 0666 "$helper_socket"
# The helper asks the user database, not the process's groups: a member is a user in the group.
member=orvex-check-$$
"${SUDO[@]}" useradd --system --no-create-home --shell /usr/sbin/nologin --groups orvex "$member"
ask_helper() {
  "${SUDO[@]}" setpriv --reuid="$1" --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(5)
s.connect(sys.argv[1])
mine, kernels = socket.socketpair()
s.sendmsg([struct.pack("=5I", 0x3158564F, 1, 0, 7, 0)],
          [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", kernels.fileno()))])
print(struct.unpack("=2I", s.recv(8))[1])' "$helper_socket"
}
[[ $(ask_helper nobody) == 1 ]] || fail "the helper did not refuse a stranger with EPERM"
[[ $(ask_helper "$member") == 22 ]] || fail "the helper did not check a member's speed (EINVAL)"
"${SUDO[@]}" userdel "$member"
"${SUDO[@]}" kill -TERM "$helper_pid" 2>/dev/null || true
wait "$helper_pid" 2>/dev/null || true
sed 's/^/  helper: /' "$work/helper.log"
grep -q "refused attach of uid $(id -u nobody) .*not root and not in the group" "$work/helper.log" \
  || fail "the stranger's refusal is not logged"
grep -q "refused attach of uid [0-9]* .*: speed 0 " "$work/helper.log" || fail "the member's refusal is not logged"

echo "== units, desktop files, metadata, man pages"
(cd /usr/lib/systemd/system && systemd-analyze verify orvex-serverd.service orvex-vhci-helper.socket \
   orvex-vhci-helper.service) || fail "systemd-analyze verify"
# Exposure (0 best, 10 worst) as systemd rates the units; a weakening of their hardening fails here.
for unit in orvex-serverd.service:25 orvex-vhci-helper.service:15; do
  systemd-analyze security --offline=yes --threshold="${unit#*:}" "/usr/lib/systemd/system/${unit%:*}" 2>/dev/null \
    | grep -E "Overall exposure level" | sed 's/^/  /' || fail "${unit%:*} is less hardened than before"
done
desktop-file-validate /usr/share/applications/orvex-server.desktop /usr/share/applications/orvex-client.desktop \
  | grep -v ': hint: ' || true
desktop-file-validate /usr/share/applications/orvex-server.desktop /usr/share/applications/orvex-client.desktop \
  >/dev/null || fail "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/com.pellmarch.Orvex*.metainfo.xml >/dev/null \
  || fail "appstreamcli validate"
for page in Orvex-Server Orvex-Client orvex-serverd orvex-client-cli; do
  warnings=$(MANWIDTH=80 man --warnings 1 "$page" 2>&1 >/dev/null) || fail "man $page"
  [[ -z $warnings ]] || fail "man $page: $warnings"
done
[[ -z $(MANWIDTH=80 man --warnings 8 orvex-vhci-helper 2>&1 >/dev/null) ]] || fail "man orvex-vhci-helper"

echo "== remove"
"${SUDO[@]}" apt-get remove --purge -y -qq orvex >/dev/null
while read -r path; do
  [[ $path == /. ]] && continue
  if [[ -e $path && ! -d $path ]]; then fail "left behind: $path"; fi
done <"$work/files"
for folder in /usr/share/orvex /usr/libexec/orvex /run/orvex /var/lib/orvex \
              /etc/systemd/system/sockets.target.wants/orvex-vhci-helper.socket; do
  [[ -e $folder || -L $folder ]] && fail "left behind: $folder"
done
[[ $failed -eq 0 ]] && echo "== package check passed"
exit $failed
