# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test kernel: Debian's amd64 kernel image and busybox-static, fetched
with apt-get download and unpacked with dpkg-deb -x into a cache (never
installed), an initramfs packed from busybox and the init script below, the
disk the first stage boots it from, and what the init program reports back
on the serial console. Python 3 standard library only."""

import fcntl
import os
import re
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass

import ovmf

KERNEL_META = "linux-image-amd64"
BUSYBOX = "busybox-static"
# Under TCG the kernel needs more than the firmware tests' 256 MiB.
MEMORY_MIB = 512
# Every line the host reads starts with this, since OVMF's console output
# before it carries escape sequences and the kernel may interleave its own.
MARK = "@@os"


# How often a download says how far it got.
PROGRESS_SECONDS = 5


class Unreachable(Exception):
    """The package registry cannot be reached and nothing is cached."""


def _apt(program, *arguments, cwd=None):
    return subprocess.run([program, *arguments], cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def _update():
    result = _apt("apt-get", "update", "-qq")
    # A list it could not fetch may only be a warning.
    if result.returncode != 0 or "Failed to fetch" in result.stdout + result.stderr:
        raise Unreachable(f"apt-get update failed: {result.stderr.strip() or result.stdout.strip()}")


def kernel_package():
    """The versioned image package (linux-image-6.1.0-<abi>-amd64) that the
    meta package depends on; the package lists are refreshed once when they
    do not name it."""
    for attempt in range(2):
        depends = _apt("apt-cache", "depends", KERNEL_META)
        found = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\s*$", depends.stdout, re.M)
        if found:
            return found[1]
        if attempt == 0:
            _update()
    # The registry answered; it just has no such package.
    raise RuntimeError(f"the package lists name no image that {KERNEL_META} depends on")


def package_size(package):
    """The size of the package's .deb as the package lists give it, or None."""
    shown = _apt("apt-cache", "show", "--no-all-versions", package)
    found = re.search(r"^Size: (\d+)$", shown.stdout, re.M)
    return int(found[1]) if found else None


def _watched(folder, package, progress):
    """apt-get download into folder, telling progress(line) how far it got
    every few seconds; the package's size comes from the package lists."""
    if progress is None:
        return _apt("apt-get", "download", package, cwd=folder)
    size = package_size(package)
    megabytes = f"{size / 1e6:.1f} MB" if size else "size unknown"
    progress(f"  fetching {package} ({megabytes}) with apt-get download, the first time only")
    finished = threading.Event()
    start = time.monotonic()

    def watch():
        while not finished.wait(PROGRESS_SECONDS):
            have = 0
            for root, _, names in os.walk(folder):
                have += sum(os.path.getsize(os.path.join(root, name)) for name in names
                            if os.path.exists(os.path.join(root, name)))
            of = f" of {size / 1e6:.1f} MB ({100 * have / size:.0f}%)" if size else ""
            progress(f"  [{time.monotonic() - start:5.1f}s] {have / 1e6:.1f} MB{of}")

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        result = _apt("apt-get", "download", package, cwd=folder)
    finally:
        finished.set()
        watcher.join()
    if result.returncode == 0:
        progress(f"  [{time.monotonic() - start:5.1f}s] fetched {package}")
    return result


def download(package, folder, progress=None):
    """apt-get download of the package into folder, its one .deb; the path."""
    for attempt in range(2):
        for stale in os.listdir(folder):
            path = os.path.join(folder, stale)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        result = _watched(folder, package, progress)
        debs = [name for name in os.listdir(folder) if name.endswith(".deb")]
        if result.returncode == 0 and len(debs) == 1:
            return os.path.join(folder, debs[0])
        message = (result.stderr.strip() or result.stdout.strip()).splitlines()
        if any("Unable to locate package" in line or "no installation candidate" in line for line in message):
            raise RuntimeError(f"apt-get download {package}: {' '.join(message)}")
        # A list that names a version the registry no longer has.
        if attempt == 0 and any(" 404 " in line for line in message):
            _update()
            continue
        raise Unreachable(f"apt-get download {package}: {message[-1] if message else 'failed'}")


def fetch(package, cache, keep=None, progress=None):
    """The package unpacked into cache/PACKAGE, downloaded only the first time
    (progress(line), when given, hears how the download goes); keep names
    the top-level folders worth keeping, when not all are."""
    root = os.path.join(cache, package)
    stamp = os.path.join(root, ".unpacked")
    if os.path.exists(stamp):
        return root
    folder = os.path.join(cache, "download")
    os.makedirs(folder, exist_ok=True)
    deb = download(package, folder, progress)
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True, capture_output=True)
    os.remove(deb)
    for name in os.listdir(root):
        if keep is not None and name not in keep:
            shutil.rmtree(os.path.join(root, name))
    open(stamp, "w").close()
    return root


def newc(entries):
    """A cpio archive in the kernel's initramfs format (newc): entries are
    (path, mode, data) with data bytes for a file, the target for a symlink,
    b"" for a directory, or (path, mode, b"", (major, minor)) for a device."""
    out = bytearray()

    def member(name, mode, data, number, device=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = [number, mode, 0, 0, 1, 0, len(data), 0, 0, *device, len(name_bytes), 0]
        out.extend(b"070701" + b"".join(b"%08X" % field for field in fields) + name_bytes)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for number, entry in enumerate(entries, start=1):
        member(*entry[:3], number, *entry[3:])
    member("TRAILER!!!", 0, b"", 0)
    return bytes(out)


DIRECTORY, FILE, SYMLINK, CHARACTER_DEVICE = 0o040000, 0o100000, 0o120000, 0o020000

# Everything the host checks travels between markers: Linux's view of the
# SMBIOS entry point and table, its EFI memory map as efi=debug logs it, and
# its view of the processor: /proc/cpuinfo, and each CPU's topology and cache
# files under /sys as path:value lines.
INIT = f"""#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "{MARK} init"
for table in smbios_entry_point DMI; do
  echo "{MARK} begin $table"
  od -An -v -tx1 /sys/firmware/dmi/tables/$table | sed 's/^/{MARK} hex /'
  echo "{MARK} end $table"
done
echo "{MARK} begin memmap"
dmesg | grep 'efi: mem[0-9]*:' | sed 's/^/{MARK} line /'
echo "{MARK} end memmap"
echo "{MARK} begin cpuinfo"
sed 's/^/{MARK} line /' /proc/cpuinfo
echo "{MARK} end cpuinfo"
echo "{MARK} begin cpus"
grep -r . /sys/devices/system/cpu/cpu[0-9]*/topology /sys/devices/system/cpu/cpu[0-9]*/cache | sed 's/^/{MARK} line /'
echo "{MARK} end cpus"
echo "{MARK} poweroff"
poweroff -f
"""

APPLETS = ("sh", "mount", "od", "sed", "grep", "dmesg", "poweroff")


def initramfs(busybox):
    """The initramfs: a static busybox, the applets the init script uses as
    links to it, the console device, and the script as /init."""
    with open(busybox, "rb") as source:
        program = source.read()
    entries = [(folder, DIRECTORY | 0o755, b"") for folder in ("bin", "dev", "proc", "sys")]
    # The kernel opens init's console before any devtmpfs exists.
    entries.append(("dev/console", CHARACTER_DEVICE | 0o600, b"", (5, 1)))
    entries.append(("bin/busybox", FILE | 0o755, program))
    entries += [(f"bin/{applet}", SYMLINK | 0o777, b"busybox") for applet in APPLETS]
    entries.append(("init", FILE | 0o755, INIT.encode()))
    return newc(entries)


def busybox_program(root):
    """busybox in the unpacked busybox-static package: bin/busybox up to
    Debian 12, usr/bin/busybox from Debian 13 on."""
    for place in ("bin", "usr/bin"):
        program = os.path.join(root, place, "busybox")
        if os.path.isfile(program):
            return program
    raise RuntimeError(f"{BUSYBOX} holds no bin/busybox or usr/bin/busybox")


def prepare(cache, progress=None):
    """Fetches the kernel and busybox into the cache (one process at a time,
    so parallel tests share one download) and packs the initramfs. Returns
    the paths of vmlinuz and initrd.img. Raises Unreachable when the registry
    cannot be reached and the cache lacks them. progress(line), when given,
    hears of a download as it goes (the kernel is some 70 MB)."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # The kernel first fetched stays this cache's kernel, so a second run
        # needs neither the registry nor its lists.
        known = os.path.join(cache, "kernel-package")
        if os.path.exists(known):
            with open(known) as text:
                package = text.read().strip()
        else:
            package = kernel_package()
        # The initramfs loads no modules: only boot/ is kept.
        kernel_root = fetch(package, cache, keep=("boot",), progress=progress)
        with open(known, "w") as text:
            text.write(package + "\n")
        busybox_root = fetch(BUSYBOX, cache, progress=progress)
        kernels = sorted(name for name in os.listdir(os.path.join(kernel_root, "boot"))
                         if name.startswith("vmlinuz-"))
        if not kernels:
            raise RuntimeError(f"{package} holds no vmlinuz")
        initrd = os.path.join(cache, "initrd.img")
        with open(initrd + ".new", "wb") as out:
            out.write(initramfs(busybox_program(busybox_root)))
        os.replace(initrd + ".new", initrd)
        return os.path.join(kernel_root, "boot", kernels[-1]), initrd


def disk(folder, first_stage, kernel, initrd, images=None):
    """The folder disk: the first stage as \\EFI\\BOOT\\BOOTX64.EFI (it holds
    the kernel's command line), the kernel, the initramfs, and images, a map
    of disk paths to host files (the test platform and the driver, left off
    when the firmware already carries them)."""
    return ovmf.make_disk(folder, dict(images or {}, **{"vmlinuz": kernel, "initrd.img": initrd}),
                          runner=first_stage)


# The machine's options for each SMBIOS entry point: on the default q35 the
# firmware publishes only the 32-bit one; with the option it publishes both,
# and Linux reads the 64-bit one.
ENTRY_POINTS = {"32": (), "64": ovmf.SMBIOS3.options}

# The lines that mark each stage's end as they arrive, by how they begin.
STAGE_MARKS = (("driver", "platform: GetInfo"), ("kernel", "boot: starting \\vmlinuz"), ("init", f"{MARK} init"))


@dataclass
class LinuxBoot:
    boot: ovmf.Boot
    # Seconds from power-on to the driver's first call to the platform, to
    # the first stage starting the kernel, to the init program's first line.
    times: dict
    # The firmware's table as the first stage dumped it, and Linux's view.
    firmware_dump: bytes | None
    view: "View"


def boot(work, first_stage, kernel, initrd, images, entry_point="32", firmware=ovmf.PLAIN, timeout=240,
         progress=None, name="linux", cpu=None, smp="1"):
    """One boot of the firmware, the first stage and the kernel, from a fresh
    variable store; cpu and smp choose QEMU's CPU model and topology."""
    folder = disk(os.path.join(work, f"{name}.disk"), first_stage, kernel, initrd, images)
    vars_path = os.path.join(work, f"{name}.vars.fd")
    ovmf.fresh_vars(firmware, vars_path)
    times = {}

    def watch(seconds, line):
        for stage, start in STAGE_MARKS:
            if stage not in times and line.startswith(start):
                times[stage] = seconds
        if progress:
            progress(seconds, line)

    machine = ovmf.Machine(memory_mib=MEMORY_MIB, options=ENTRY_POINTS[entry_point], no_reboot=True, cpu=cpu,
                           smp=smp)
    result = ovmf.boot(folder, vars_path, work, firmware=firmware, timeout=timeout, progress=watch, name=name,
                       machine=machine)
    times["off"] = result.seconds
    return LinuxBoot(result, times, ovmf.smbios_dump(result.debug), View(result.serial))


class View:
    """What the init program reported: the entry point and table as Linux
    holds them, Linux's EFI memory map, and its view of the processor (the
    lines of /proc/cpuinfo, and the path:value lines of the CPU files)."""

    def __init__(self, serial):
        self.seen_init = f"{MARK} init" in serial
        self.powered_off = f"{MARK} poweroff" in serial
        sections, current = {}, None
        for line in serial.splitlines():
            at = line.find(MARK + " ")
            if at < 0:
                continue
            words = line[at + len(MARK) + 1:].split(" ", 1)
            if words[0] == "begin" and len(words) == 2:
                current = words[1].strip()
                sections[current] = []
            elif words[0] == "end":
                current = None
            elif current is not None and words[0] in ("hex", "line") and len(words) == 2:
                sections[current].append(words[1])
        self.cpuinfo = sections.get("cpuinfo", [])
        self.cpu_files = sections.get("cpus", [])
        self.entry = self._bytes(sections.get("smbios_entry_point"))
        self.table = self._bytes(sections.get("DMI"))
        # With efi=debug Linux lists the map twice: the whole map as the
        # firmware hands it over, and once in virtual mode the regions it
        # keeps for runtime services. Each listing starts again at mem00.
        self.memory_maps = []
        for number, region in map(memory_region, sections.get("memmap", [])):
            if region is None:
                continue
            if number == 0 or not self.memory_maps:
                self.memory_maps.append([])
            self.memory_maps[-1].append(region)

    @staticmethod
    def _bytes(lines):
        return bytes.fromhex("".join(lines)) if lines is not None else None

    def dump(self):
        """Linux's view as a dmidecode --from-dump file, or None."""
        if not self.entry or self.table is None:
            return None
        return ovmf.dump_file(self.entry, self.table)


# efi: mem07: [Runtime Data       |RUN|  |  |  |  |  |  |  |  |   |WB|WT|WC|UC] range=[0x...-0x...] (0MB)
MEMORY_LINE = re.compile(r"efi: mem(\d+): \[([^|\]]+?)\s*\|([^\]]*)\] range=\[0x([0-9a-f]+)-0x([0-9a-f]+)\]")


def memory_region(line):
    """(number, (type, attributes, first, last)) of one efi=debug memory map
    line, or (None, None)."""
    found = MEMORY_LINE.search(line)
    if not found:
        return None, None
    attributes = {flag.strip() for flag in found[3].split("|") if flag.strip()}
    return int(found[1]), (found[2], attributes, int(found[4], 16), int(found[5], 16))
