# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots OVMF in QEMU with a directory as its FAT disk, and turns what the boot
runner writes on the debug port into a dmidecode dump of the firmware's SMBIOS
table. Shared by tools/run and the firmware tests; Python 3 standard library
only."""

import collections
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field

# The OVMF folder and the QEMU the boots use: the system's, unless OVMF_DIR
# or QEMU (a binary's path or name) says otherwise.
OVMF_DIR = os.environ.get("OVMF_DIR") or "/usr/share/OVMF"
QEMU = os.environ.get("QEMU") or "qemu-system-x86_64"


@dataclass(frozen=True)
class Firmware:
    code: str
    vars: str
    secure: bool


PLAIN = Firmware(f"{OVMF_DIR}/OVMF_CODE_4M.fd", f"{OVMF_DIR}/OVMF_VARS_4M.fd", False)
# Debian's Secure Boot build, its variable store enrolled with the snakeoil
# key that sits beside it.
SECURE = Firmware(f"{OVMF_DIR}/OVMF_CODE_4M.snakeoil.fd", f"{OVMF_DIR}/OVMF_VARS_4M.snakeoil.fd", True)


def with_code(base, code):
    """The firmware base with its code image replaced, e.g. by a flash image
    that tools/flash built from base.code; the variable store stays base's."""
    return Firmware(code, base.vars, base.secure)


SNAKEOIL_NAMES = ("PkKek-1-snakeoil.key", "PkKek-1-snakeoil.pem")
SNAKEOIL_PASSPHRASE = "snakeoil"


def snakeoil_files():
    """The snakeoil key and certificate SECURE's store trusts: beside the
    code images in OVMF_DIR when they are there, else where the installed
    ovmf package put them. Each release has its own pair (Debian 12's and 13's
    certificates differ), so neither is taken for granted."""
    beside = [os.path.join(OVMF_DIR, name) for name in SNAKEOIL_NAMES]
    if all(os.path.isfile(path) for path in beside):
        return tuple(beside)
    listed = subprocess.run(["dpkg-query", "-L", "ovmf"], capture_output=True, text=True).stdout.split()
    found = {os.path.basename(path): path for path in listed if os.path.basename(path) in SNAKEOIL_NAMES}
    if len(found) < len(SNAKEOIL_NAMES):
        raise RuntimeError(f"no {' or '.join(SNAKEOIL_NAMES)} in {OVMF_DIR} or the installed ovmf package")
    return tuple(found[name] for name in SNAKEOIL_NAMES)
SIGN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sign")


def snakeoil_signed(images, folder):
    """Copies of the images (paths) in folder, signed by tools/sign with the
    snakeoil key that SECURE's variable store trusts, by name. An image
    signed already (as a distribution's kernel is) gets this signature in
    place of its own."""
    os.makedirs(folder, exist_ok=True)
    signed = {}
    snakeoil_key, snakeoil_cert = snakeoil_files()
    with tempfile.TemporaryDirectory() as keys:
        key = os.path.join(keys, "snakeoil.key")
        subprocess.run(["openssl", "rsa", "-in", snakeoil_key, "-passin", f"pass:{SNAKEOIL_PASSPHRASE}",
                        "-out", key], check=True, capture_output=True)
        for image in images:
            name = os.path.basename(image)
            signed[name] = os.path.join(folder, name)
            done = subprocess.run([SIGN, "--resign", key, snakeoil_cert, image, signed[name]],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(done.stderr.strip() or f"tools/sign could not sign {image}")
    return signed

ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")
# What QEMU says when the host's KVM cannot run the firmware after all.
KVM_FAILURES = ("KVM internal error", "failed to initialize kvm", "Could not access KVM", "kvm_init_vcpu",
                "not supported by this hypervisor")


@dataclass
class Boot:
    serial: str = ""
    debug: str = ""
    stderr: str = ""
    accel: str = ""
    seconds: float = 0.0
    timed_out: bool = False
    returncode: int | None = None
    logs: dict = field(default_factory=dict)

    def debug_lines(self, prefix):
        return [line for line in self.debug.splitlines() if line.startswith(prefix)]


QUIET = ("boot: cpuid", "boot: runtime-services data")


def clean(text):
    return ANSI.sub("", text).replace("\r", "")


def fresh_vars(firmware, path):
    shutil.copyfile(firmware.vars, path)
    os.chmod(path, 0o644)


def kvm_usable():
    if os.environ.get("FIRMWARE_ACCEL") in ("tcg", "kvm"):
        return os.environ["FIRMWARE_ACCEL"] == "kvm"
    return os.access("/dev/kvm", os.R_OK | os.W_OK)


# q35's limit in QEMU 7.2.
MAX_CPUS = 288
SMP_KEYS = ("cpus", "sockets", "dies", "clusters", "cores", "threads", "maxcpus")


def smp_problem(text):
    """Why QEMU would refuse text as its -smp option, in one line, or None:
    the topology worked out as QEMU 7.2 does for q35 (cores filled in before
    sockets), so a wrong topology is refused before anything is built."""
    given = {}
    for number, part in enumerate(text.split(",")):
        key, equals, value = part.partition("=")
        if not equals and number == 0:
            key, value = "cpus", part
        if key not in SMP_KEYS:
            return (f"-smp {text}: QEMU's -smp takes a CPU count and cpus=, sockets=, dies=, cores=, threads= "
                    f"or maxcpus=, not {part!r}")
        if not re.fullmatch(r"[0-9]+", value):
            return f"-smp {text}: {key} must be a whole number, not {value!r}"
        if key in given:
            return f"-smp {text}: {key} is given twice"
        if int(value) == 0:
            return f"-smp {text}: {key} must be at least 1"
        given[key] = int(value)
    if given.get("clusters", 1) > 1:
        return f"-smp {text}: q35 has no clusters"
    cpus, maxcpus = given.get("cpus", 0), given.get("maxcpus", 0)
    sockets, dies, cores, threads = (given.get(key, 0) for key in ("sockets", "dies", "cores", "threads"))
    dies = dies or 1
    if not cpus and not maxcpus:
        sockets, cores, threads = sockets or 1, cores or 1, threads or 1
    else:
        maxcpus = maxcpus or cpus
        if not cores:
            sockets, threads = sockets or 1, threads or 1
            cores = maxcpus // (sockets * dies * threads)
        elif not sockets:
            threads = threads or 1
            sockets = maxcpus // (dies * cores * threads)
        threads = threads or maxcpus // (sockets * dies * cores)
    product = sockets * dies * cores * threads
    maxcpus = maxcpus or product
    cpus = cpus or maxcpus
    hierarchy = f"sockets ({sockets}) * dies ({dies}) * cores ({cores}) * threads ({threads})"
    if product != maxcpus:
        return f"-smp {text}: {hierarchy} is {product}, not the {maxcpus} CPUs asked for"
    if maxcpus < cpus:
        return f"-smp {text}: maxcpus {maxcpus} is fewer than the {cpus} CPUs"
    if maxcpus > MAX_CPUS:
        return f"-smp {text}: {maxcpus} CPUs, more than the {MAX_CPUS} q35 takes"
    return None


def cpu_models(listing=None):
    """The CPU models QEMU lists under -cpu help (or in listing, its text):
    the first word of each line of the "Available CPUs:" block, after the
    "x86 " that QEMU 7.2 puts before each."""
    if listing is None:
        listing = subprocess.run([QEMU, "-cpu", "help"], capture_output=True, text=True).stdout
    models, listed = set(), False
    for line in listing.splitlines():
        if line.startswith("Available CPUs:"):
            listed = True
        elif not line.strip():
            listed = False
        elif listed:
            words = line.split()
            models.add(words[1] if words[0] == "x86" and len(words) > 1 else words[0])
    return models


def cpu_problem(text, kvm):
    """Why QEMU would refuse text (MODEL[,feature...]) as its -cpu option
    under the accelerator the boot uses, in one line, or None."""
    model = text.split(",", 1)[0]
    if model not in cpu_models():
        return f"-cpu {text}: QEMU has no CPU model {model!r} ({QEMU} -cpu help lists them)"
    if model == "host" and not kvm:
        return f"-cpu {text}: the host's CPU needs KVM, and this boot runs under TCG"
    return None


def cpu_shown(machine, accel):
    """The CPU model a boot under accel runs, as -cpu names it."""
    if machine.cpu:
        return machine.cpu
    return "host" if accel == "kvm" else "qemu64"


@dataclass(frozen=True)
class Machine:
    """What the boot may change of the emulated machine: its memory, extra
    q35 options (smbios-entry-point-type=64 for the 64-bit SMBIOS entry
    point), whether a reset ends QEMU, as a kernel's panic=-1 needs, and the
    processor: QEMU's CPU model (-cpu; none: QEMU's default, or the host's
    under KVM) and topology (-smp)."""
    memory_mib: int = 256
    options: tuple = ()
    no_reboot: bool = False
    cpu: str | None = None
    smp: str = "1"


DEFAULT_MACHINE = Machine()
# QEMU then hands the firmware SMBIOS 3.0 tables, which it publishes through
# the 64-bit _SM3_ entry point.
SMBIOS3 = Machine(options=("smbios-entry-point-type=64",))


def option_value(text):
    """text as a value in QEMU's KEY=VALUE,... options, where a comma ends the
    value unless it is doubled."""
    return text.replace(",", ",,")


def accel_option(accel):
    """QEMU's -accel value for accel. TCG runs every vCPU in one host thread:
    a thread a vCPU costs about twice the CPU time in all for a machine of
    several vCPUs, and on a host of two or three CPUs, or one busy with other
    boots, it boots such a machine slower too; on an idle host of many CPUs
    one thread is at most a tenth slower. A guest that hangs then also spins
    on one host CPU, not on one a vCPU."""
    return "tcg,thread=single" if accel == "tcg" else accel


def qemu_command(firmware, vars_path, disk, debug_log, accel, machine=DEFAULT_MACHINE):
    options = ",".join(("q35", *(("smm=on",) if firmware.secure else ()), *machine.options))
    command = [
        QEMU, "-machine", options, "-accel", accel_option(accel), "-m", str(machine.memory_mib), "-smp", machine.smp,
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={option_value(firmware.code)}",
        "-drive", f"if=pflash,format=raw,unit=1,file={option_value(vars_path)}",
        "-drive", f"file={option_value(disk)},format=raw" if os.path.isfile(disk) else
                  f"file=fat:rw:{option_value(disk)},format=raw",
        "-display", "none", "-vga", "none", "-nic", "none",
        "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console", "-monitor", "none",
        # -debugcon's file: takes the rest of its text as the path, commas and all.
        "-debugcon", f"file:{debug_log}", "-global", "isa-debugcon.iobase=0x402",
    ]
    if firmware.secure:
        command += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    if machine.no_reboot:
        command += ["-no-reboot"]
    if machine.cpu:
        command += ["-cpu", machine.cpu]
    elif accel == "kvm":
        command += ["-cpu", "host"]
    return command


def boot(disk, vars_path, workdir, firmware=PLAIN, timeout=40, progress=None, answers=None, name="boot",
         machine=DEFAULT_MACHINE):
    """Boots once and returns when the machine has shut down or the timeout
    has passed (the machine is then killed). disk is a directory that QEMU
    serves as a FAT disk, or a disk image file (see fat_image). progress(seconds, line) sees each
    console line and each line of the platform and the runner as it arrives.
    answers maps a console text to keys typed once it appears.
    machine changes the emulated machine, e.g. SMBIOS3 or more memory."""
    os.makedirs(workdir, exist_ok=True)
    saved_vars = vars_path + ".before"
    shutil.copyfile(vars_path, saved_vars)
    # FIRMWARE_ACCEL names the one accelerator to use, with no fall-back.
    chosen = os.environ.get("FIRMWARE_ACCEL")
    accels = [chosen] if chosen in ("tcg", "kvm") else ["kvm", "tcg"] if kvm_usable() else ["tcg"]
    # The host's CPU runs under KVM alone.
    if (machine.cpu or "").split(",")[0] == "host":
        accels = accels[:1]
    for accel in accels:
        shutil.copyfile(saved_vars, vars_path)
        result = _boot_once(disk, vars_path, workdir, firmware, timeout, progress, answers or {}, name, accel,
                            machine)
        if accel != accels[-1] and kvm_failed(result):
            if progress:
                why = first_error(result) or f"QEMU exited with status {result.returncode}"
                model = "" if machine.cpu else f" on -cpu {cpu_shown(machine, 'tcg')}"
                progress(result.seconds, f"KVM cannot run the firmware here ({why}); starting again under TCG{model}")
            continue
        break
    os.remove(saved_vars)
    return result


def first_error(result):
    """QEMU's first error line on stderr, or None. A warning is passed over
    with the lines that go on from it (a hint such as "Please configure -smp
    options properly ..."), up to a line of QEMU's own ("PROGRAM: ...") or a
    KVM failure; an error of many lines, such as KVM's register dump, is
    named by its first."""
    warned = False
    for line in result.stderr.splitlines():
        line = line.strip()
        if not line:
            continue
        if re.match(r"^\S+: warning: ", line):
            warned = True
        elif not warned or re.match(r"^\S+: ", line) or any(failure in line for failure in KVM_FAILURES):
            return line
    return None


def kvm_failed(result):
    """Whether a boot under KVM failed because of KVM. A firmware boot ends in
    a shutdown, with status 0. QEMU refusing its command line (status 1 and
    a line that names no KVM failure) is not KVM failing, and TCG would
    refuse it the same way."""
    if any(failure in result.stderr for failure in KVM_FAILURES):
        return True
    if result.returncode == 0 or result.timed_out:
        return False
    line = first_error(result)
    return line is None or re.search(r"\bkvm\b", line, re.I) is not None


def _boot_once(disk, vars_path, workdir, firmware, timeout, progress, answers, name, accel, machine):
    debug_log = os.path.join(workdir, f"{name}.debug.log")
    serial_log = os.path.join(workdir, f"{name}.serial.log")
    open(debug_log, "w").close()
    result = Boot(accel=accel, logs={"serial": serial_log, "debug": debug_log,
                                     "qemu": os.path.join(workdir, f"{name}.qemu.log")})
    start = time.monotonic()
    # coreutils' timeout ends the machine even if this process dies first.
    backstop = ["timeout", "--kill-after=5", str(int(timeout) + 10)]
    process = subprocess.Popen(
        backstop + qemu_command(firmware, vars_path, disk, debug_log, accel, machine),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)

    serial = bytearray()
    stderr = bytearray()

    def pump(stream, sink):
        while chunk := os.read(stream.fileno(), 4096):
            sink.extend(chunk)

    readers = [threading.Thread(target=pump, args=(process.stdout, serial), daemon=True),
               threading.Thread(target=pump, args=(process.stderr, stderr), daemon=True)]
    for reader in readers:
        reader.start()

    if progress and (accel == "kvm" or not kvm_usable()):
        progress(0.0, f"QEMU started under {accel.upper()}; OVMF is quiet until its boot manager runs")
    shown_serial = shown_debug = 0
    pending = dict(answers)
    merged = _Merger(progress) if progress else None

    def show(final=False):
        nonlocal shown_serial, shown_debug
        now = time.monotonic() - start
        text = clean(serial.decode("latin-1"))
        complete = text.rfind("\n") + 1
        if merged:
            merged.serial(now, text[shown_serial:complete].splitlines())
        shown_serial = max(shown_serial, complete)
        for wanted in list(pending):
            if wanted in text:
                keys = pending.pop(wanted).encode()
                try:
                    process.stdin.write(keys)
                    process.stdin.flush()
                except OSError:
                    pass  # the machine is already gone; nothing waits for the keys
        with open(debug_log, "rb") as log:
            log.seek(shown_debug)
            chunk = log.read()
        complete = chunk.rfind(b"\n") + 1
        if merged:
            # The runner's facts for the tests (CPUID, memory map) are not progress.
            merged.debug(now, [line for line in chunk[:complete].decode("latin-1").splitlines()
                               if line.startswith(("platform:", "driver:", "boot:")) and not line.startswith(QUIET)])
            merged.emit(now, final)
        shown_debug += complete

    try:
        while process.poll() is None:
            if time.monotonic() - start > timeout:
                result.timed_out = True
                break
            if accel == "kvm" and any(failure.encode() in stderr for failure in KVM_FAILURES):
                break
            show()
            time.sleep(0.05)
    finally:
        # Whatever ends the wait, the machine does not outlive it.
        if process.poll() is None:
            os.killpg(process.pid, 9)
        process.wait()
    for reader in readers:
        reader.join(timeout=2)
    show(final=True)
    result.seconds = time.monotonic() - start
    result.returncode = process.returncode
    result.serial = clean(serial.decode("latin-1"))
    result.stderr = stderr.decode("latin-1")
    with open(debug_log, "rb") as log:
        result.debug = log.read().decode("latin-1")
    with open(serial_log, "w") as log:
        log.write(result.serial)
    with open(result.logs["qemu"], "w") as log:
        log.write(result.stderr)
    return result


class _Merger:
    """Shows the console's lines and the debug port's in the order they were
    written. The two streams arrive apart, so a line that arrived in an
    earlier look at them was written earlier; within one look the order comes
    from the lines both carry: the boot steps and the test platform write
    each of theirs to the debug port and then to the console (once there is
    one), so console lines before such a copy came before the line itself.
    Each line is shown with the time it arrived."""

    SHARED = ("boot:", "platform:")
    # How long a line of the debug port waits for its copy on the console. The
    # guest writes the copy right after the line, but on a loaded host (boots
    # side by side under TCG) that may take over a second.
    PATIENCE = 3.0

    def __init__(self, progress):
        self.progress = progress
        self.console = collections.deque()  # (arrival, line)
        self.port = collections.deque()
        # Shown without their console copy, which may still come.
        self.unmatched = collections.deque(maxlen=64)

    def serial(self, now, lines):
        self.console.extend((now, line.strip()) for line in lines if line.strip())

    def debug(self, now, lines):
        self.port.extend((now, line) for line in lines)

    def _show(self, entry):
        try:
            self.progress(*entry)
        except BrokenPipeError:
            pass  # whoever read the output has gone; the boot still ends properly

    def _show_port(self):
        arrived, line = self.port.popleft()
        if line.startswith(self.SHARED):
            self.unmatched.append(line)
        self._show((arrived, line))

    def _console_head(self):
        """Shows the console's first line, or drops it where it is the copy of
        a line of the port (or a line with a shared prefix that the port never
        had)."""
        arrived, line = self.console.popleft()
        if not line.startswith(self.SHARED):
            self._show((arrived, line))
        elif line in self.unmatched:
            self.unmatched.remove(line)

    def emit(self, now, final=False):
        while self.console or self.port:
            console = self.console[0] if self.console else None
            port = self.port[0] if self.port else None
            if port and port[1].startswith(self.SHARED):
                # The console's lines before this line's copy were written
                # before the line itself, however late the console's stream
                # brought them.
                found = next((i for i, (_, line) in enumerate(self.console) if line == port[1]), None)
                for _ in range(len(self.console) if found is None else found):
                    self._console_head()
                if found is not None:
                    self.console.popleft()
                    self._show(self.port.popleft())
                elif final or now - port[0] > self.PATIENCE:
                    self._show_port()
                else:
                    break  # its console copy may be on its way
            elif console is None or port and port[0] < console[0]:
                self._show_port()
            elif console[1].startswith(self.SHARED):
                # The port's copy of a shared line arrives no later than it:
                # the port's lines before that copy came first.
                found = next((i for i, (_, line) in enumerate(self.port) if line == console[1]), None)
                if found is None:
                    self._console_head()
                    continue
                for _ in range(found):
                    self._show_port()
                self._show(self.port.popleft())
                self.console.popleft()
            else:
                self._show(self.console.popleft())


def smbios_dump(debug):
    """The dump the boot runner wrote, in dmidecode's --from-dump format: the
    entry point at offset 0 and the table at 0x20, the entry point's table
    address rewritten to 0x20 and its checksums fixed. None when the log
    holds no complete dump."""
    entry = None
    table = []
    inside = complete = False
    for line in debug.splitlines():
        if line == "== smbios dump begin":
            inside, entry, table = True, None, []
        elif line == "== smbios dump end" and inside:
            inside, complete = False, True
        elif inside and line.startswith("entry "):
            entry = (entry or b"") + bytes.fromhex(line[6:])
        elif inside and line.startswith("table "):
            table.append(bytes.fromhex(line[6:]))
    if not complete or entry is None:
        return None
    return dump_file(entry, b"".join(table))


def dump_file(entry, table):
    """An entry point and its table as one dmidecode --from-dump file."""
    entry = bytearray(entry)
    if entry[:5] == b"_SM3_":
        entry[0x10:0x18] = (0x20).to_bytes(8, "little")
        _fix_checksum(entry, 0x05, 0, entry[0x06])
    elif entry[:4] == b"_SM_":
        entry[0x18:0x1C] = (0x20).to_bytes(4, "little")
        _fix_checksum(entry, 0x15, 0x10, 0x1F)
        _fix_checksum(entry, 0x04, 0, entry[0x05])
    else:
        raise ValueError(f"unknown SMBIOS entry point {bytes(entry[:5])!r}")
    return bytes(entry).ljust(0x20, b"\0") + table


def _fix_checksum(data, at, start, end):
    data[at] = 0
    data[at] = -sum(data[start:end]) & 0xFF


@dataclass
class Structure:
    type: int
    handle: int
    formatted: bytes
    strings: list
    size: int

    def string(self, number):
        return self.strings[number - 1] if 0 < number <= len(self.strings) else None


def structures(dump):
    """The table's structures, read from a dump made by smbios_dump."""
    found = []
    offset = 0x20
    while offset + 4 <= len(dump):
        kind, length = dump[offset], dump[offset + 1]
        end = dump.find(b"\0\0", offset + length)
        if length < 4 or end < 0:
            raise ValueError(f"broken structure at table offset {offset - 0x20:#x}")
        text = dump[offset + length:end]
        strings = [s.decode("latin-1") for s in text.split(b"\0")] if text else []
        found.append(Structure(kind, int.from_bytes(dump[offset + 2:offset + 4], "little"),
                               dump[offset:offset + length], strings, end + 2 - offset))
        offset = end + 2
        if kind == 127:
            break
    return found


def dmidecode(dump_path, *arguments):
    program = shutil.which("dmidecode") or "/usr/sbin/dmidecode"
    return subprocess.run([program, "--from-dump", dump_path, *arguments],
                          check=True, capture_output=True, text=True).stdout


def make_disk(disk, images, runner=None, startup=None):
    """A fresh directory for the FAT disk: images maps a path on the disk to a
    host file; runner, when given, becomes \\EFI\\BOOT\\BOOTX64.EFI, and
    startup, a shell script's text, the startup.nsh that OVMF's shell runs."""
    shutil.rmtree(disk, ignore_errors=True)
    os.makedirs(disk)
    if runner:
        images = dict(images, **{"EFI/BOOT/BOOTX64.EFI": runner})
    for target, source in images.items():
        path = os.path.join(disk, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(source, path)
    if startup is not None:
        # The shell reads its scripts in CRLF lines.
        with open(os.path.join(disk, "startup.nsh"), "w", newline="\r\n") as out:
            out.write(startup)
    return disk


def fat_image(image, folder, size_kib=8192):
    """A FAT disk image holding folder's files: unlike a directory served as a
    disk, it keeps what the guest writes, for fat_read to take out."""
    if os.path.exists(image):
        os.remove(image)
    subprocess.run(["mkfs.fat", "-C", "-n", "TESTDISK", image, str(size_kib)], check=True, capture_output=True)
    entries = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
    if entries:
        subprocess.run(["mcopy", "-s", "-i", image, *entries, "::/"], check=True, capture_output=True)
    return image


def fat_read(image, path, target):
    """Copies path (on the disk, with / or \\) out of a FAT image to target.
    False when the disk holds no such file."""
    name = "::/" + path.replace("\\", "/").lstrip("/")
    copied = subprocess.run(["mcopy", "-n", "-o", "-i", image, name, target], capture_output=True)
    return copied.returncode == 0


# Typed at the shell's startup.nsh countdown, so the script runs at once.
SHELL_COUNTDOWN = {"startup.nsh or any other key": " "}


def shell_disk(disk, platform, driver, runner, commands=()):
    """A disk that boots to OVMF's shell, whose startup.nsh loads the platform
    and then the driver with the shell's load, runs commands, and starts the
    runner from \\tools, which finds nothing to load at the root, dumps the
    table and shuts down."""
    script = ["fs0:", r"load fs0:\deploy\Platform.efi", r"load fs0:\deploy\ProcessorSmbiosDxe.efi",
              *commands, r"fs0:\tools\BootRunner.efi"]
    return make_disk(disk, {"deploy/Platform.efi": platform, "deploy/ProcessorSmbiosDxe.efi": driver,
                            "tools/BootRunner.efi": runner}, startup="\n".join(script) + "\n")
