#!/usr/bin/env python3
"""Boots the test machine with a scenario and reports what the guest reported.

  run_vm.py [options] SCENARIO

Exit status: 0 when the guest's scenario exited 0 and every check (the guest's and the
host's) passed; 77 when qemu or the kernel package is missing (a skip); 1 otherwise,
including a guest that did not finish within the time limit.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import queue
import time
from pathlib import Path

sys.dont_write_bytecode = True      # no __pycache__ in the source tree
import build_image  # noqa: E402
import vmtable  # noqa: E402
from build_image import BuildError  # noqa: E402

HERE = Path(__file__).resolve().parent
SKIP = 77
QEMU = "qemu-system-x86_64"
MARK = "@@VM@@ "

# The emulated USB devices, all on one xHCI controller.
STICK_ID = "46f4:0001"
KBD_ID = "0627:0001"
SERIAL_ID = "0403:6001"

# Devices the guest may ask the host to unplug and plug again ("host usb-unplug NAME"),
# with the arguments that plug them. The stick's disk is a -blockdev node, which outlives
# its device, where a -drive would be deleted with it.
PLUGGABLE = {
    "stick": {"driver": "usb-storage", "bus": "xhci.0", "drive": "stick", "id": "stick"},
}


# Devices a scenario may add ("# vm-devices: uas"): the stick's image once more, behind a
# UAS bridge (usb-uas with one SCSI disk): "uas" SuperSpeed on the xHCI controller's last
# port (named, or QEMU would put a hub there), "uas-hs" high speed on an EHCI controller.
UAS_ID = "46f4:0003"


def _uas(bus):
    return lambda disk: [
        *(["-device", "usb-ehci,id=ehci"] if bus == "ehci.0" else []),
        "-blockdev", f"driver=file,node-name=uas-file,filename={disk}",
        "-blockdev", "driver=raw,node-name=uas-disk,file=uas-file",
        "-device", f"usb-uas,bus={bus},port={4 if bus == 'xhci.0' else 1},id=uas",
        "-device", "scsi-hd,bus=uas.0,scsi-id=0,lun=0,drive=uas-disk",
    ]


EXTRA_DEVICES = {"uas": _uas("xhci.0"), "uas-hs": _uas("ehci.0")}


def log(msg):
    print(f"[vm] {msg}", flush=True)


def missing_prerequisites():
    missing = []
    if shutil.which(QEMU) is None:
        missing.append(f"{QEMU} (package qemu-system-x86)")
    if build_image.find_kernel() is None:
        missing.append("a kernel with modules (package linux-image-amd64)")
    if not Path(build_image.BUSYBOX).exists():
        missing.append("busybox (package busybox-static)")
    for tool in build_image.USBIP_TOOLS:
        if not Path(tool).exists():
            missing.append(f"{tool} (package usbip)")
    for tool in ["modprobe", "depmod", "ldd"]:
        if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists() \
                and not Path("/sbin", tool).exists():
            missing.append(tool)
    return missing


def scenario_devices(path):
    """Extra devices a scenario asks for with a "# vm-devices: NAME..." line."""
    m = re.search(r"^# vm-devices: (.*)$", path.read_text(), re.M)
    names = m.group(1).split() if m else []
    unknown = [n for n in names if n not in EXTRA_DEVICES]
    if unknown:
        raise BuildError(f"{path.name}: unknown vm-devices {' '.join(unknown)}")
    return names


def scenario_timeout(path):
    m = re.search(r"^# vm-timeout: (\d+)", path.read_text(), re.M)
    return int(m.group(1)) if m else 600


# ---------------------------------------------------------------- QMP

class Qmp:
    """Just enough QMP to type keys into the emulated keyboard."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buf = b""

    def _connect(self, deadline):
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(self.path)
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock = s
        self._reply()                       # greeting
        self.command("qmp_capabilities")

    def _reply(self):
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise OSError("QMP closed")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def command(self, name, **args):
        if self.sock is None:
            self._connect(time.monotonic() + 10)
        req = {"execute": name}
        if args:
            req["arguments"] = args
        self.sock.sendall(json.dumps(req).encode() + b"\n")
        msg = self._reply()
        if "error" in msg:
            raise OSError(f"QMP {name}: {msg['error']}")
        return msg.get("return")

    def type_keys(self, keys):
        for k in keys:
            for down in (True, False):
                self.command("input-send-event", events=[
                    {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": k}}}])
                # The guest polls the keyboard's interrupt endpoint; a press and its release
                # in the same poll interval would still both be queued, but a pause keeps
                # them in separate reports as a person's typing would be.
                time.sleep(0.05)

    def unplug(self, name):
        self.command("device_del", id=PLUGGABLE[name]["id"])

    def plug(self, name):
        # The unplug finishes asynchronously; its ID is taken until then.
        deadline = time.monotonic() + 10
        while True:
            try:
                self.command("device_add", **PLUGGABLE[name])
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def close(self):
        if self.sock:
            self.sock.close()


# ---------------------------------------------------------------- results

class Results:
    def __init__(self):
        self.checks = []        # (name, ok, detail, side)
        self.measures = {}      # round -> metric -> [values]
        self.metric_order = []
        self.compares = []      # (relay round, [direct rounds])
        self.marks = {}         # boot, modules, ready -> seconds
        self.serial_expect = []  # (name, token)
        self.exit_code = None
        self.scenario_started = False

    def failed_checks(self):
        return [c for c in self.checks if not c[1]]

    def to_json(self):
        return {
            "exit": self.exit_code,
            "checks": [{"name": n, "ok": ok, "detail": d, "side": s}
                       for n, ok, d, s in self.checks],
            "measures": self.measures,
            "metric_order": self.metric_order,
            "compares": [{"relay": r, "direct": d} for r, d in self.compares],
            "marks": self.marks,
        }


# ---------------------------------------------------------------- the run

def qemu_command(kernel, initrd, disk, serial_file, qmp_path, extra=()):
    return [
        QEMU,
        "-accel", "tcg,thread=multi", "-cpu", "qemu64", "-smp", "2", "-m", "1024",
        "-nographic", "-no-reboot", "-nic", "none",
        "-kernel", str(kernel), "-initrd", str(initrd),
        "-append", "console=ttyS0 panic=-1 loglevel=4",
        "-device", "qemu-xhci,id=xhci",
        "-blockdev", f"driver=file,node-name=stick-file,filename={disk}",
        "-blockdev", "driver=raw,node-name=stick,file=stick-file",
        "-device", "usb-storage,bus=xhci.0,drive=stick,id=stick",
        "-device", "usb-kbd,bus=xhci.0",
        "-chardev", f"file,id=ser0,path={serial_file}",
        "-device", "usb-serial,bus=xhci.0,chardev=ser0",
        "-qmp", f"unix:{qmp_path},server=on,wait=off",
    ] + list(extra)


def handle_mark(words, res, qmp, t_start):
    kind, args = words[0], words[1:]
    if kind in ("boot", "ready") and args:
        res.marks[kind] = float(args[0])
        res.marks[kind + "_wall"] = round(time.monotonic() - t_start, 2)
    elif kind == "modules" and args:
        res.marks["modules"] = float(args[0])
    elif kind == "begin":
        res.scenario_started = True
    elif kind == "check" and len(args) >= 2:
        res.checks.append((args[0], args[1] == "ok", " ".join(args[2:]), "guest"))
    elif kind == "measure" and len(args) == 3:
        rnd, metric, value = args
        res.measures.setdefault(rnd, {}).setdefault(metric, []).append(float(value))
        if metric not in res.metric_order:
            res.metric_order.append(metric)
    elif kind == "compare" and len(args) >= 2:
        res.compares.append((args[0], args[1:]))
    elif kind == "host" and args:
        if args[0] == "keys":
            try:
                qmp.type_keys(args[1:])
            except (OSError, ValueError) as e:
                res.checks.append(("qmp-keys", False, str(e), "host"))
        elif args[0] in ("usb-unplug", "usb-plug") and len(args) == 2 and args[1] in PLUGGABLE:
            try:
                (qmp.unplug if args[0] == "usb-unplug" else qmp.plug)(args[1])
            except (OSError, ValueError) as e:
                res.checks.append((f"qmp-{args[0]}", False, str(e), "host"))
        elif args[0] == "expect-serial" and len(args) == 3:
            res.serial_expect.append((args[1], args[2]))
        else:
            res.checks.append(("host-request", False, " ".join(args), "host"))
    elif kind == "exit" and args:
        res.exit_code = int(args[0])


def _die_with_parent():
    """In the child before exec: qemu gets SIGKILL if the runner itself is killed."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _on_signal(signum, frame):
    raise SystemExit(128 + signum)


def prune_runs(runs, keep=10):
    """Old run directories (those of failures stay) go, the newest few stay."""
    dirs = sorted((p for p in runs.iterdir() if p.is_dir()), key=lambda p: p.stat().st_mtime)
    for old in dirs[:-keep] if len(dirs) > keep else []:
        shutil.rmtree(old, ignore_errors=True)


def run(args):
    scenario_file = args.scenario_dir / f"{args.scenario}.sh"
    if not scenario_file.exists():
        log(f"no scenario {args.scenario} in {scenario_file.parent}")
        return 1
    timeout = args.timeout or scenario_timeout(scenario_file)
    devices = scenario_devices(scenario_file)

    t_build = time.monotonic()
    img = build_image.build_all(args.build_dir)
    runs = Path(args.build_dir) / "runs"
    runs.mkdir(parents=True, exist_ok=True)
    prune_runs(runs)
    run_dir = Path(tempfile.mkdtemp(prefix=f"{args.scenario}-{time.strftime('%Y%m%d-%H%M%S')}-",
                                    dir=runs))
    sock_dir = Path(tempfile.mkdtemp(prefix="orvex-vm-"))   # a short path for the socket
    env = dict(img.disk_info)
    env.update({"VM_SCENARIO": args.scenario, "VM_STICK_ID": STICK_ID, "VM_KBD_ID": KBD_ID,
                "VM_SERIAL_ID": SERIAL_ID, "VM_UAS_ID": UAS_ID})
    for kv in args.env:
        k, sep, v = kv.partition("=")
        if not sep:
            raise BuildError(f"--env {kv}: expected NAME=VALUE")
        env[k] = v
    overlay = run_dir / "overlay.cpio"
    build_image.make_overlay(overlay, img.base_info, args.scenario_dir, env, args.bin)
    initrd = run_dir / "initrd.cpio"
    with open(initrd, "wb") as out:
        for part in (img.base, overlay):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
    overlay.unlink()
    disk = run_dir / "stick.img"
    shutil.copyfile(img.disk, disk)
    extra, extra_disks = [], []
    for name in devices:
        copy = run_dir / f"{name}.img"
        shutil.copyfile(img.disk, copy)
        extra_disks.append(copy)
        extra += EXTRA_DEVICES[name](copy)
    serial_file = run_dir / "serial0.out"
    qmp_path = sock_dir / "qmp.sock"
    log(f"kernel {img.kver}, scenario {args.scenario}, limit {timeout} s, "
        f"image ready in {time.monotonic() - t_build:.1f} s, run dir {run_dir}")

    cmd = qemu_command(img.kernel, initrd, disk, serial_file, qmp_path, extra)
    (run_dir / "qemu.cmd").write_text(" ".join(cmd) + "\n")
    res = Results()
    console = open(run_dir / "console.log", "w")
    t_start = time.monotonic()
    # A killed test (CTest's timeout, ^C) must not leave the emulator spinning.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _on_signal)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True,
                            preexec_fn=_die_with_parent)
    lines = queue.Queue()

    def reader():
        for raw in proc.stdout:
            lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        lines.put(None)
    th = threading.Thread(target=reader, daemon=True)
    th.start()

    qmp = Qmp(str(qmp_path))
    timed_out = False
    deadline = t_start + timeout
    try:
        while True:
            # After the exit mark the guest only powers off; give it a short while.
            limit = deadline if res.exit_code is None else min(deadline, t_exit + 20)
            try:
                line = lines.get(timeout=max(0.0, limit - time.monotonic()))
            except queue.Empty:
                if res.exit_code is None:
                    timed_out = True
                    log(f"guest did not finish within {timeout} s: stopping it")
                break
            if line is None:
                break
            console.write(line + "\n")
            console.flush()
            if not args.quiet or MARK in line:
                print(f"| {line}", flush=True)
            i = line.find(MARK)
            if i >= 0:
                words = line[i + len(MARK):].split()
                if words:
                    try:
                        handle_mark(words, res, qmp, t_start)
                    except ValueError:
                        # A mark cut by a kernel message: its data is lost, so the run fails.
                        res.checks.append(("marker", False, f"unreadable: {line}", "host"))
                    if words[0] == "exit":
                        t_exit = time.monotonic()
    finally:
        qmp.close()
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        th.join(timeout=5)
        console.close()
        shutil.rmtree(sock_dir, ignore_errors=True)
        if not args.keep:       # what a failed run leaves is its logs, not 140 MiB of images
            for big in (disk, initrd, *extra_disks):
                big.unlink(missing_ok=True)
    wall = time.monotonic() - t_start

    # Host-side checks: the bytes the guest wrote to the serial converter.
    serial = serial_file.read_bytes() if serial_file.exists() else b""
    for name, token in res.serial_expect:
        ok = token.encode() in serial
        res.checks.append((name, ok, f"'{token}' {'in' if ok else 'not in'} the host's "
                           f"serial file ({len(serial)} bytes)", "host"))

    summary = res.to_json()
    summary.update({"scenario": args.scenario, "wall": round(wall, 1), "timed_out": timed_out,
                    "qemu_status": proc.returncode, "kernel": img.kver})
    (run_dir / "results.json").write_text(json.dumps(summary, indent=1))
    if args.results:
        Path(args.results).write_text(json.dumps(summary, indent=1))

    print()
    m = res.marks
    log(f"scenario {args.scenario}: wall {wall:.1f} s; init at {m.get('boot', '?')} s guest "
        f"uptime ({m.get('boot_wall', '?')} s wall), modules loaded in {m.get('modules', '?')} s, "
        f"devices ready at {m.get('ready', '?')} s ({m.get('ready_wall', '?')} s wall)")
    for name, ok, detail, side in res.checks:
        log(f"  {'ok  ' if ok else 'FAIL'} {name} ({side}) {detail}")
    table = vmtable.report([summary])
    if table:
        print("\n" + table + "\n", flush=True)

    good = (not timed_out and res.exit_code == 0 and not res.failed_checks())
    if good:
        log(f"PASS {args.scenario}")
        if not args.keep:
            shutil.rmtree(run_dir, ignore_errors=True)
        return 0
    why = ("timed out" if timed_out else
           f"no exit status from the guest (qemu status {proc.returncode}"
           f"{'' if res.scenario_started else ', scenario never started'})"
           if res.exit_code is None else
           f"guest exit status {res.exit_code}, {len(res.failed_checks())} failed checks")
    log(f"FAIL {args.scenario}: {why}; console, serial file and results in {run_dir}")
    return 1


def main():
    ap = argparse.ArgumentParser(description="Boot the test machine with a scenario.")
    ap.add_argument("scenario")
    ap.add_argument("--build-dir", type=Path, default=build_image.default_build_dir())
    ap.add_argument("--timeout", type=int, default=0,
                    help="seconds the whole guest run may take (default: the scenario's "
                         "'# vm-timeout:' line, else 600)")
    ap.add_argument("--bin", action="append", default=[],
                    help="an executable to put in the guest's /opt/orvex/bin (its shared "
                         "libraries go along); repeatable")
    ap.add_argument("--env", action="append", default=[],
                    help="NAME=VALUE for the guest's /etc/vm/env; repeatable")
    ap.add_argument("--scenario-dir", type=Path, default=HERE / "scenarios",
                    help="where the scenarios are (default: tests/vm/scenarios)")
    ap.add_argument("--results", help="also write the results as JSON to this file")
    ap.add_argument("--keep", action="store_true", help="keep the run directory after a pass")
    ap.add_argument("--quiet", action="store_true", help="show only marker lines of the console")
    args = ap.parse_args()

    missing = missing_prerequisites()
    if missing:
        print("SKIP: the test machine needs " + ", ".join(missing), flush=True)
        return SKIP
    try:
        return run(args)
    except BuildError as e:
        log(f"error: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
