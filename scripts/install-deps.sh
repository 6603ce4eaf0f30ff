#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent, non-interactive.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev
  # Encrypted connections: TLS 1.3.
  libssl-dev
  # The linux backends: the machine's USB devices through usbfs and udev.
  libusb-1.0-0-dev libudev-dev
  qt6-base-dev qt6-base-dev-tools libqt6svg6-dev
  xvfb xauth xdotool imagemagick
  # The test machine (tests/vm): an emulated PC with USB devices, booted from these.
  qemu-system-x86 linux-image-amd64 busybox-static usbip kmod python3
  # Syscalls per URB of a benchmark case (scripts/bench-syscalls.sh).
  linux-perf strace
  # The package (packaging/): socket activation of the vhci helper, man pages,
  # and the checks of the units, desktop files, AppStream metadata and man pages.
  libsystemd-dev help2man man-db desktop-file-utils appstream systemd
  # The link fault tests (tests/netfault): namespaces and veth/tap links, drops,
  # a vde hub and wirefilter for delay and loss (no netem), ping to check the link.
  iproute2 nftables vde-switch vde-wirefilter iputils-ping
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
