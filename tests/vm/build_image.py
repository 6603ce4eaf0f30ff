#!/usr/bin/env python3
"""Builds everything the test machine boots from, out of installed Debian packages.

  build_image.py [--build-dir DIR]

Products in the build directory (default build/vm under the repository):
  kernel/vmlinux-KVER     the uncompressed kernel, cut out of /boot/vmlinuz-KVER once
  base-KEY.cpio           busybox, the kernel modules, the usbip tools and their libraries
  disk/stick.img          the raw image of the emulated USB stick, with stick.env
                          (its layout and the checksum of its known content)
The per-run overlay (init, guest library, scenarios, binaries) is made by run_vm.py
through make_overlay(); the kernel unpacks the two archives one after the other.
"""

import argparse
import fcntl
import hashlib
import json
import lzma
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent

# The modules the scenarios rely on, in load order (ehci-hcd before its companions).
MODULES = [
    "usb-common", "usbcore", "xhci-hcd", "xhci-pci", "ehci-hcd", "ehci-pci",
    "uhci-hcd", "ohci-hcd", "ohci-pci", "scsi_common", "scsi_mod", "usb-storage",
    "uas", "sd_mod", "usbip-core", "usbip-host", "vhci-hcd", "hid", "usbhid",
    "hid-generic", "evdev", "usbserial", "ftdi_sio", "cdc-acm",
    # ss -K: a scenario ends a TCP connection under both its ends.
    "inet_diag", "tcp_diag",
]
# Softdeps that need CPU features the emulated qemu64 lacks; their failure is expected.
OPTIONAL_MODULES = {"crct10dif-pclmul"}

USBIP_TOOLS = ["/usr/sbin/usbip", "/usr/sbin/usbipd"]
BUSYBOX = "/bin/busybox"

# Stick layout in MiB: known content first (read and checksum tests), then scratch for the
# write figures, then an area for written-and-read-back checks that the figures never touch.
DISK_VERSION = 1
DISK_DATA_MIB = 64
DISK_SCRATCH_MIB = 64
DISK_VERIFY_MIB = 8
DISK_SEED = b"orvex-vm-stick-v1"


class BuildError(Exception):
    pass


def default_build_dir():
    return Path(os.environ.get("ORVEX_VM_BUILD_DIR", REPO / "build" / "vm"))


def log(msg):
    print(f"[vm-build] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- kernel

def find_kernel():
    """Newest Debian kernel that has both its vmlinuz and its module tree."""
    found = []
    for vmlinuz in Path("/boot").glob("vmlinuz-*"):
        kver = vmlinuz.name[len("vmlinuz-"):]
        if (Path("/lib/modules") / kver / "modules.dep").exists():
            found.append(kver)
    if not found:
        return None

    def key(v):
        return [int(x) if x.isdigit() else x for x in re.split(r"[.-]", v)]
    found.sort(key=key)
    return found[-1]


def extract_kernel(kver, build_dir):
    """The ELF kernel from vmlinuz's XZ payload; booting it skips the slow emulated decompression."""
    out = build_dir / "kernel" / f"vmlinux-{kver}"
    src = Path("/boot") / f"vmlinuz-{kver}"
    if out.exists() and out.stat().st_mtime >= src.stat().st_mtime:
        return out
    data = src.read_bytes()
    magic = b"\xfd7zXZ\x00"
    pos = data.find(magic)
    while pos >= 0:
        try:
            # The decompressor stops at the end of the stream; the bytes after it are ignored.
            elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[pos:])
        except lzma.LZMAError:
            elf = b""
        if elf[:4] == b"\x7fELF":
            out.parent.mkdir(parents=True, exist_ok=True)
            tmp = out.with_suffix(".tmp")
            tmp.write_bytes(elf)
            tmp.rename(out)
            log(f"kernel {kver}: {len(elf) >> 20} MiB ELF cut out of {src}")
            return out
        pos = data.find(magic, pos + 1)
    raise BuildError(f"no XZ-compressed ELF kernel found in {src}")


# ---------------------------------------------------------------- cpio (newc)

class Cpio:
    """A newc archive written directly: device nodes need no root, and the output is reproducible."""

    def __init__(self):
        self.parts = []
        self.ino = 1
        self.paths = set()

    def _entry(self, path, mode, data=b"", rdev=(0, 0)):
        path = path.strip("/")
        if path in self.paths:
            return
        self.paths.add(path)
        name = path.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data),
                  0, 0, rdev[0], rdev[1], len(name), 0]
        self.ino += 1
        hdr = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.parts.append(hdr + name + b"\0" * (-(len(hdr) + len(name)) % 4))
        self.parts.append(data + b"\0" * (-len(data) % 4))

    def dir(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), stat.S_IFDIR | 0o755)

    def _parent(self, path):
        parent = os.path.dirname(path.strip("/"))
        if parent:
            self.dir(parent)

    def file(self, path, data, mode=0o644):
        self._parent(path)
        self._entry(path, stat.S_IFREG | mode, data)

    def copy(self, path, src):
        """The content of src (symlinks followed) at path, keeping the executable bits."""
        src = Path(src).resolve()
        self.file(path, src.read_bytes(), src.stat().st_mode & 0o777)

    def symlink(self, path, target):
        self._parent(path)
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, path, major, minor, mode=0o600):
        self._parent(path)
        self._entry(path, stat.S_IFCHR | mode, rdev=(major, minor))

    def write(self, out):
        self._entry("TRAILER!!!", 0)
        tmp = Path(str(out) + ".tmp")
        with open(tmp, "wb") as f:
            for p in self.parts:
                f.write(p)
        tmp.rename(out)


# ---------------------------------------------------------------- shared libraries

def shared_libs(binary):
    """Paths of the libraries (and loader) a dynamic executable needs, per ldd."""
    res = subprocess.run(["ldd", str(binary)], capture_output=True, text=True)
    text = res.stdout + res.stderr
    if "not a dynamic executable" in text or "statically linked" in text:
        return []
    if res.returncode != 0:
        raise BuildError(f"ldd {binary} failed: {text.strip()}")
    libs = []
    for line in text.splitlines():
        line = line.strip()
        if "not found" in line:
            raise BuildError(f"{binary}: library {line}")
        m = re.match(r"(\S+) => (/\S+)", line) or re.match(r"(/\S+)", line)
        if m:
            libs.append(m.group(m.lastindex))
    return libs


def add_binary(cpio, src, dest, lib_paths):
    cpio.copy(dest, src)
    for lib in shared_libs(src):
        if lib not in lib_paths:
            lib_paths.add(lib)
            cpio.copy(lib, lib)


# ---------------------------------------------------------------- base archive

def module_load_order(kver):
    """Every module file to load, dependencies (and softdeps) first, each once."""
    order = []
    for mod in MODULES:
        res = subprocess.run(["modprobe", "-S", kver, "--show-depends", mod],
                             capture_output=True, text=True)
        if res.returncode != 0:
            raise BuildError(f"modprobe --show-depends {mod}: {res.stderr.strip()}")
        for line in res.stdout.splitlines():
            words = line.split()
            if len(words) >= 2 and words[0] == "insmod" and words[1] not in order:
                order.append(words[1])
    return order


def base_key(kver):
    h = hashlib.sha256()
    h.update(Path(__file__).read_bytes())
    h.update(kver.encode())
    for p in [BUSYBOX, *USBIP_TOOLS, f"/lib/modules/{kver}/modules.dep"]:
        st = os.stat(p)
        h.update(f"{p}:{st.st_size}:{st.st_mtime_ns}".encode())
    return h.hexdigest()[:16]


def build_base(kver, build_dir):
    key = base_key(kver)
    out = build_dir / f"base-{key}.cpio"
    manifest = build_dir / f"base-{key}.json"
    if out.exists() and manifest.exists():
        return out, json.loads(manifest.read_text())
    for old in build_dir.glob("base-*"):
        old.unlink()

    cpio = Cpio()
    for d in ["bin", "sbin", "usr/bin", "usr/sbin", "etc", "proc", "sys", "dev", "tmp",
              "run", "mnt", "root", "opt/orvex/bin", "lib/x86_64-linux-gnu", "lib64"]:
        cpio.dir(d)
    cpio.symlink("var/run", "../run")
    cpio.chardev("dev/console", 5, 1)
    cpio.chardev("dev/null", 1, 3, 0o666)

    cpio.copy("bin/busybox", BUSYBOX)
    applets = subprocess.run([BUSYBOX, "--list-full"], capture_output=True, text=True,
                             check=True).stdout.split()
    for applet in applets:
        if applet != "bin/busybox":
            cpio.symlink(applet, "/bin/busybox")

    lib_paths = set()
    for tool in USBIP_TOOLS:
        add_binary(cpio, tool, tool, lib_paths)

    # Modules: the files in load order, then depmod on the staged tree so modprobe works too.
    order = module_load_order(kver)
    stage = build_dir / "modules-stage"
    subprocess.run(["rm", "-rf", str(stage)], check=True)
    mroot = stage / "lib" / "modules" / kver
    for ko in order:
        rel = Path(ko).relative_to(f"/lib/modules/{kver}")
        (mroot / rel).parent.mkdir(parents=True, exist_ok=True)
        (mroot / rel).write_bytes(Path(ko).read_bytes())
    for meta in ["modules.builtin", "modules.builtin.modinfo", "modules.order"]:
        src = Path(f"/lib/modules/{kver}") / meta
        if src.exists():
            (mroot / meta).write_bytes(src.read_bytes())
    subprocess.run(["depmod", "-b", str(stage), kver], check=True)
    for p in sorted(mroot.rglob("*")):
        rel = str(p.relative_to(stage))
        if p.is_dir():
            cpio.dir(rel)
        else:
            cpio.copy(rel, p)
    subprocess.run(["rm", "-rf", str(stage)], check=True)
    optional = [ko for ko in order if Path(ko).name.removesuffix(".ko") in OPTIONAL_MODULES]
    cpio.file("etc/vm/modules", "".join(
        f"{'optional' if ko in optional else 'required'} {ko}\n" for ko in order).encode())

    cpio.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    cpio.file("etc/group", b"root:x:0:\n")
    cpio.file("etc/hosts", b"127.0.0.1 localhost\n")
    cpio.write(out)
    info = {"kver": kver, "libs": sorted(lib_paths), "modules": len(order)}
    manifest.write_text(json.dumps(info))
    log(f"base archive {out.name}: busybox, {len(order)} modules, usbip tools, "
        f"{len(lib_paths)} libraries, {out.stat().st_size >> 20} MiB")
    return out, info


# ---------------------------------------------------------------- per-run overlay

def make_overlay(out, base_info, scenario_dir, env, bins):
    """init, the guest library, every scenario, the run's settings and the given binaries.

    bins: host paths of executables, placed in /opt/orvex/bin with the libraries they need.
    env:  NAME -> value, written to /etc/vm/env for init and the scenario.
    """
    cpio = Cpio()
    cpio.copy("init", HERE / "guest" / "init")
    cpio.copy("etc/vm/vmlib.sh", HERE / "guest" / "vmlib.sh")
    for s in sorted(Path(scenario_dir).glob("*.sh")):
        cpio.copy(f"etc/vm/scenarios/{s.name}", s)
    lines = []
    for k, v in env.items():
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", k):
            raise BuildError(f"bad variable name {k!r}")
        lines.append(f"{k}='" + str(v).replace("'", "'\\''") + "'\n")
    cpio.file("etc/vm/env", "".join(lines).encode())
    lib_paths = set(base_info["libs"])
    for b in bins:
        b = Path(b)
        if not b.is_file() or not os.access(b, os.X_OK):
            raise BuildError(f"--bin {b}: not an executable file")
        add_binary(cpio, b, f"opt/orvex/bin/{b.name}", lib_paths)
        # A server program reads the stub's INF from drivers/ beside it.
        drivers = b.parent / "drivers"
        if drivers.is_dir():
            for f in sorted(drivers.iterdir()):
                if f.is_file():
                    cpio.copy(f"opt/orvex/bin/drivers/{f.name}", f)
    cpio.write(out)


# ---------------------------------------------------------------- disk

def disk_version():
    """Changes with anything that changes the image, so a stale cached one is remade."""
    return (f"{DISK_VERSION}-{DISK_DATA_MIB}-{DISK_SCRATCH_MIB}-{DISK_VERIFY_MIB}-"
            f"{hashlib.sha256(DISK_SEED).hexdigest()[:8]}")


def build_disk(build_dir):
    """The pristine stick image; runs boot a copy. Returns (image, {layout and checksum})."""
    ddir = build_dir / "disk"
    img, envf = ddir / "stick.img", ddir / "stick.env"
    if img.exists() and envf.exists():
        info = dict(line.split("=", 1) for line in envf.read_text().split())
        if info.get("VM_DISK_VERSION") == disk_version():
            return img, info
    ddir.mkdir(parents=True, exist_ok=True)
    data = hashlib.shake_256(DISK_SEED).digest(DISK_DATA_MIB << 20)
    # Random bytes that looked like a partition table would give the stick partitions.
    if data[510:512] == b"\x55\xaa":
        raise BuildError("stick content carries a partition table signature: change DISK_SEED")
    tmp = ddir / "stick.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.truncate((DISK_DATA_MIB + DISK_SCRATCH_MIB + DISK_VERIFY_MIB) << 20)
    tmp.rename(img)
    info = {
        "VM_DISK_VERSION": disk_version(),
        "VM_DISK_DATA_MIB": str(DISK_DATA_MIB),
        "VM_DISK_SCRATCH_MIB": str(DISK_SCRATCH_MIB),
        "VM_DISK_VERIFY_AT_MIB": str(DISK_DATA_MIB + DISK_SCRATCH_MIB),
        "VM_DISK_MD5": hashlib.md5(data).hexdigest(),
        "VM_DISK_MD5_8MIB": hashlib.md5(data[:8 << 20]).hexdigest(),
    }
    envf.write_text("".join(f"{k}={v}\n" for k, v in info.items()))
    log(f"stick image: {DISK_DATA_MIB} MiB known content (md5 {info['VM_DISK_MD5']}) "
        f"+ {DISK_SCRATCH_MIB} MiB scratch")
    return img, info


# ---------------------------------------------------------------- all of it

class Image:
    def __init__(self, kver, kernel, base, base_info, disk, disk_info):
        self.kver, self.kernel, self.base, self.base_info = kver, kernel, base, base_info
        self.disk, self.disk_info = disk, disk_info


def build_all(build_dir):
    """Builds what is missing or stale, under a lock so parallel runs share one build."""
    build_dir = Path(build_dir)
    build_dir.mkdir(parents=True, exist_ok=True)
    kver = find_kernel()
    if kver is None:
        raise BuildError("no kernel: install linux-image-amd64")
    with open(build_dir / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        kernel = extract_kernel(kver, build_dir)
        base, base_info = build_base(kver, build_dir)
        disk, disk_info = build_disk(build_dir)
    return Image(kver, kernel, base, base_info, disk, disk_info)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=default_build_dir())
    args = ap.parse_args()
    try:
        img = build_all(args.build_dir)
    except BuildError as e:
        log(f"error: {e}")
        return 1
    print(f"kernel {img.kernel}\nbase   {img.base}\ndisk   {img.disk}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
