# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boot behind tools/run: a fresh variable store, a FAT disk holding the
boot runner, the test platform and the driver (or, with --flash, the runner
alone and a flash image that holds the other two), one boot of OVMF, and
dmidecode's view of the processor and cache records in the firmware's table.
With --linux the first stage starts a real Linux kernel after the driver, and
the records shown are the ones Linux found. With --secure-boot the firmware
is OVMF's Secure Boot build and every image from the disk is signed with its
snakeoil key. With --capture the shell runs the capture app instead, and the
block it writes comes back from the FAT image.

Exit status 0 when the driver published (the block was captured), 1 when
not; the last line says which. The VM flash's boot (run_vm.py) takes the same
command line, progress, dmidecode view and exit status from here."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel  # noqa: E402
import ovmf  # noqa: E402


def options(doc):
    """The command line every boot behind tools/run takes; each adds its own
    options to it."""
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--build", required=True, help="the build directory holding the images")
    parser.add_argument("--work", help="the folder for the boot's disk, logs and dumps (default BUILD/run)")
    parser.add_argument("--linux", choices=sorted(kernel.ENTRY_POINTS),
                        help="boot Linux after the firmware, on the machine with this SMBIOS entry point")
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--driver-note", help="what to say of the driver's image, e.g. that it is a debug image")
    parser.add_argument("--capture", metavar="FILE",
                        help="run the capture app in the shell against the processor information service and copy "
                             "its block to FILE")
    return parser


def folders(args):
    """The build folder and the boot's folder, made if need be."""
    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work or os.path.join(build, "run"))
    os.makedirs(work, exist_ok=True)
    return build, work


def staged(work, paths):
    """Copies of the build's images (a map of names to paths) in the boot's
    folder, so that once they are taken the build folder's lock can go (see
    release_build) while the boot runs."""
    folder = os.path.join(work, "staged")
    os.makedirs(folder, exist_ok=True)
    copies = {}
    for name, path in paths.items():
        copies[name] = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copies[name])
    return copies


def release_build():
    """Lets the next run in this build folder go ahead: tools/run holds the
    folder's lock on RUN_LOCK_FD until the boot has its own copies."""
    fd = os.environ.pop("RUN_LOCK_FD", None)
    if fd:
        try:
            os.close(int(fd))
        except OSError:
            pass  # not open here: nothing to release


def driver_said(args, name="ProcessorSmbiosDxe"):
    """The driver as the boot's first line names it: a debug image says so."""
    return f"{name} ({args.driver_note})" if args.driver_note else name


def block_warnings(build, block):
    """tools/preview's warnings on the block's form (short, all zero, an odd
    version text), given for a block a run captures or replays."""
    preview = os.path.join(build, "preview")
    if not os.path.exists(preview):
        return
    checked = subprocess.run([preview, "--check", block], capture_output=True, text=True)
    sys.stdout.flush()
    for line in checked.stderr.splitlines():
        if line.startswith("warning: "):
            print(line, file=sys.stderr, flush=True)


def main():
    parser = options(__doc__)
    parser.add_argument("--platform", default="TestPlatform.efi",
                        help="the test platform's image in the build directory, which serves the block")
    parser.add_argument("--served", default="the Example block", help="what the platform serves, for the messages")
    parser.add_argument("--replayed", metavar="FILE", help="the block file the platform serves, for its warnings")
    parser.add_argument("--shell", action="store_true",
                        help="load through OVMF's shell and show its smbiosview of types 4 and 7 too")
    parser.add_argument("--flash", metavar="IMAGE",
                        help="boot this code image, which holds the platform and the driver as firmware files")
    parser.add_argument("--secure-boot", action="store_true",
                        help="boot OVMF's Secure Boot build, the images from the disk signed with its snakeoil key")
    args = parser.parse_args()

    build, work = folders(args)
    if args.replayed:
        block_warnings(build, args.replayed)
    first = "ProcessorInfoDump.efi" if args.capture else "OsBoot.efi" if args.linux else "BootRunner.efi"
    images = {"platform": os.path.join(build, args.platform)}
    if not args.capture:
        images["driver"] = os.path.join(build, "ProcessorSmbiosDxe.efi")
    images["runner"] = os.path.join(build, first)
    if args.flash:
        images["flash"] = os.path.abspath(args.flash)
    images = staged(work, images)
    release_build()
    firmware = ovmf.SECURE if args.secure_boot else ovmf.PLAIN
    if args.flash:
        firmware = ovmf.with_code(firmware, images.pop("flash"))
    if args.capture:
        return run_capture(build, work, {"deploy/Platform.efi": images["platform"]}, images["runner"],
                           ovmf.PLAIN, ovmf.DEFAULT_MACHINE, args,
                           f"what {args.platform} serves ({args.served})")
    if args.linux:
        return run_linux(build, work, firmware, images, args)
    if args.secure_boot:
        # From flash, the platform and the driver need no signature: the
        # firmware trusts its own volumes.
        images = sign(work, images, ("runner",) if args.flash else tuple(images))
    answers = None
    if args.flash:
        disk = ovmf.make_disk(os.path.join(work, "disk"), {}, runner=images["runner"])
    elif args.shell:
        disk = ovmf.shell_disk(os.path.join(work, "disk"), images["platform"], images["driver"], images["runner"],
                               commands=("smbiosview -t 4", "smbiosview -t 7"))
        answers = ovmf.SHELL_COUNTDOWN
    else:
        disk = ovmf.make_disk(os.path.join(work, "disk"), {"Platform.efi": images["platform"],
                                                           "ProcessorSmbiosDxe.efi": images["driver"]},
                              runner=images["runner"])
    vars_path = os.path.join(work, "OVMF_VARS_4M.fd")
    ovmf.fresh_vars(firmware, vars_path)

    what = "OVMF's Secure Boot build" if args.secure_boot else "OVMF"
    driver = driver_said(args)
    if args.flash:
        print(f"== booting {what} from {as_given(args.flash)} (its DXE dispatcher starts TestPlatform, which serves "
              f"{args.served}, and {driver})", flush=True)
    elif args.shell:
        print(f"== booting {what}'s shell: its startup.nsh loads {args.platform}, which serves {args.served}, and "
              f"{driver_said(args, 'ProcessorSmbiosDxe.efi')} with load, and shows smbiosview -t 4 and -t 7",
              flush=True)
    else:
        note = f"; ProcessorSmbiosDxe.efi is {args.driver_note}" if args.driver_note else ""
        print(f"== booting {what} ({args.platform} serves {args.served}{note})", flush=True)

    result = ovmf.boot(disk, vars_path, work, firmware=firmware, timeout=args.timeout or 25, progress=progress,
                       answers=answers, name="run")
    ended(result)

    return show_records(ovmf.smbios_dump(result.debug), os.path.join(work, "smbios.dump"), result,
                        "no SMBIOS dump came out of the boot", lambda table: [summary(table, result.debug)])


def sign(work, images, which):
    """images with those named in which replaced by copies signed with the
    snakeoil key, which the Secure Boot build's variable store trusts."""
    signed = ovmf.snakeoil_signed([images[name] for name in which], os.path.join(work, "signed"))
    print(f"== signed with the snakeoil key by tools/sign: {', '.join(signed)}", flush=True)
    return dict(images, **{name: signed[os.path.basename(images[name])] for name in which})


# The capture as a platform engineer runs it in the shell: the platform's
# services first (none where the firmware carries them), then the app, whose
# status the shell keeps without its error bit.
STARTUP_CAPTURE = r"""@echo -off
fs0:
{loads}tools\ProcessorInfoDump.efi block.bin
echo "capture-status %lasterror%"
reset -s
"""


def run_capture(build, work, deployed, app, firmware, machine, args, what):
    """The capture app in the shell, with deployed (disk paths under deploy/
    to images) loaded first, on the firmware and machine; the block it wrote
    is copied to args.capture."""
    loads = "".join("load fs0:\\" + path.replace("/", "\\") + "\n" for path in deployed)
    folder = ovmf.make_disk(os.path.join(work, "capture"), dict(deployed, **{"tools/ProcessorInfoDump.efi": app}),
                            startup=STARTUP_CAPTURE.format(loads=loads))
    disk = ovmf.fat_image(os.path.join(work, "capture.img"), folder)
    vars_path = os.path.join(work, "OVMF_VARS_4M.fd")
    ovmf.fresh_vars(firmware, vars_path)
    print(f"== booting OVMF's shell: ProcessorInfoDump.efi captures {what}, on a FAT disk image",
          flush=True)

    def shown(seconds, line):
        # The shell's own screen is not the capture's story.
        if line.startswith(("QEMU started", "KVM cannot", "ProcessorInfoDump", "usage:", "platform:",
                            "capture-status")):
            progress(seconds, line)

    result = ovmf.boot(disk, vars_path, work, firmware=firmware, timeout=args.timeout or 40, progress=shown,
                       answers=ovmf.SHELL_COUNTDOWN, name="capture", machine=machine)
    ended(result)
    status = re.search(r"^capture-status (\S+)$", result.serial, re.M)
    said = [line for line in result.serial.splitlines() if line.startswith("ProcessorInfoDump: ")]
    if status is None:
        print(f"== nothing captured: the shell did not run the capture app{qemu_said(result)}; log: "
              f"{result.logs['serial']}")
        return 1
    if status[1] != "0x0":
        why = said[-1][len("ProcessorInfoDump: "):] if said else f"it exited with %lasterror% {status[1]}"
        print(f"== nothing captured: {why}")
        return 1
    # Taken out of the image into the boot's folder first, so that a target
    # that is anything but a file is never written.
    taken = os.path.join(work, "captured.bin")
    if os.path.exists(taken):
        os.remove(taken)
    if not ovmf.fat_read(disk, "block.bin", taken) or not os.path.isfile(taken):
        print(f"== nothing captured: cannot copy block.bin from {disk}")
        return 1
    # Written by one rename, so a failed write leaves FILE as it was.
    target = os.path.realpath(args.capture)
    try:
        handle, writing = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", dir=os.path.dirname(target))
        os.close(handle)
        try:
            shutil.copyfile(taken, writing)
            os.chmod(writing, 0o644)
            os.replace(writing, target)
        finally:
            if os.path.exists(writing):
                os.remove(writing)
    except OSError as why:
        print(f"== nothing captured: cannot write {args.capture}: {why.strerror}")
        return 1
    block_warnings(build, args.capture)
    print(f"== captured {os.path.getsize(taken)} bytes into {args.capture}", flush=True)
    return 0


def qemu_said(result):
    """QEMU's own first error line, for a boot that ended with QEMU failing."""
    line = ovmf.first_error(result) if result.returncode not in (0, None) and not result.timed_out else None
    return f" (QEMU: {line})" if line else ""


def progress(seconds, line):
    try:
        print(f"  [{seconds:5.1f}s] {line}", flush=True)
    except BrokenPipeError:
        # Whoever read the output has gone; the boot still ends properly.
        sys.stdout = open(os.devnull, "w")


# The init program's report is for the host, not for reading.
INIT_REPORT = tuple(f"{kernel.MARK} {word}" for word in ("hex", "line", "begin", "end"))


def linux_progress(seconds, line):
    if not line.startswith(INIT_REPORT):
        progress(seconds, line)


def ended(result):
    print(f"== {'timed out after' if result.timed_out else 'machine off after'} {result.seconds:.1f}s "
          f"({result.accel.upper()})", flush=True)


def as_given(path):
    """path as a user gives it: relative to the current folder where it is
    under it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def show_records(dump, dump_path, result, missing, lines, outcome=None):
    """dmidecode's view of the dump's processor and cache records, then
    lines(structures), the last of which says whether the driver published;
    returns the exit status that follows from it: 0 published, else 1, or
    what outcome(last line) makes of it."""
    if dump is None:
        # QEMU's words stay in its log: the last line names its first error.
        logs = ", ".join(result.logs[name] for name in ("serial", "debug", "qemu") if name in result.logs)
        print(f"{missing}; logs: {logs}", file=sys.stderr)
        print("== nothing published: the boot ended before the runner dumped the table"
              + (" (timed out)" if result.timed_out else "") + qemu_said(result), flush=True)
        return 1
    with open(dump_path, "wb") as out:
        out.write(dump)
    print(f"== dmidecode --from-dump {as_given(dump_path)} -t 4 -t 7", flush=True)
    sys.stdout.write(ovmf.dmidecode(dump_path, "-t", "4", "-t", "7"))
    said = lines(ovmf.structures(dump))
    for line in said:
        print(line, flush=True)
    if said[-1].startswith("== published"):
        return 0
    return outcome(said[-1]) if outcome else 1


def linux_files(build):
    """The kernel and the initrd, fetched into BUILD/kernel-cache the first
    time; None, and a last line that says why, when they cannot be had."""
    print("== kernel and busybox (build/kernel-cache; fetched with apt-get download the first time)", flush=True)
    try:
        kernel_image, initrd = kernel.prepare(os.path.join(build, "kernel-cache"),
                                              progress=lambda line: print(line, flush=True))
    except kernel.Unreachable as why:
        print(f"== nothing published: cannot fetch the kernel: {why}", flush=True)
        return None
    print(f"  {os.path.relpath(kernel_image, build)}, initrd.img of {os.path.getsize(initrd):,} bytes", flush=True)
    return kernel_image, initrd


def run_linux(build, work, firmware, staged_images, args):
    files = linux_files(build)
    if files is None:
        return 1
    kernel_image, initrd = files
    first_stage = staged_images["runner"]
    # The first stage loads the platform and the driver from the disk, unless
    # the flash image carries them and the dispatcher has run them already.
    images = {} if args.flash else {"Platform.efi": staged_images["platform"],
                                    "ProcessorSmbiosDxe.efi": staged_images["driver"]}
    if args.secure_boot:
        # The kernel too is loaded from the disk: it gets the snakeoil
        # signature in place of its distribution's.
        signed = sign(work, {"stage": first_stage, "kernel": kernel_image, **images},
                      ("stage", "kernel", *images))
        first_stage, kernel_image = signed.pop("stage"), signed.pop("kernel")
        images = signed
    what = "OVMF's Secure Boot build" if args.secure_boot else "OVMF"
    driver = f"the driver ({args.driver_note})" if args.driver_note else "the driver"
    print(f"== booting {what}, {driver} and Linux ({args.linux}-bit SMBIOS entry point; "
          f"{args.platform if not args.flash else 'TestPlatform'} serves {args.served})", flush=True)
    result = kernel.boot(work, first_stage, kernel_image, initrd, images, entry_point=args.linux,
                         firmware=firmware, timeout=args.timeout or 240, progress=linux_progress, name="linux")
    times = result.times
    ended(result.boot)
    if all(stage in times for stage in ("driver", "kernel", "init")):
        print(f"== from power-on: driver entry {times['driver']:.1f}s, kernel start {times['kernel']:.1f}s, "
              f"init {times['init']:.1f}s, power-off {times['off']:.1f}s", flush=True)
        print(f"== stages: firmware {times['kernel']:.1f}s, kernel {times['init'] - times['kernel']:.1f}s, "
              f"init {times['off'] - times['init']:.1f}s", flush=True)
    return show_records(result.view.dump(), os.path.join(work, "linux.smbios.dump"), result.boot,
                        "Linux reported no SMBIOS table", lambda table: [summary(table, result.boot.debug)])


DRIVER_RECORDS = {(7, "L1 CACHE"), (7, "L2 CACHE"), (7, "L3 CACHE"), (4, "P0")}
GET_INFO = re.compile(r"platform: GetInfo selector \d+ size \d+ -> (\d+): (.*)")
BLOCK_READ = 137


def published(table):
    """The driver's records in the table's structures, each as its type, its
    socket designation and its handle."""
    return [f'type {s.type} "{s.string(s.formatted[4])}" handle {s.handle:#06x}' for s in table
            if s.type in (4, 7) and len(s.formatted) > 4 and (s.type, s.string(s.formatted[4])) in DRIVER_RECORDS]


def summary(table, debug):
    """One line: the driver's records in the table with their handles, or
    "nothing published" and the reason the platform's and the runner's log
    lines give."""
    records = published(table)
    if records:
        return f"== published {len(records)} records: " + ", ".join(records)
    lines = debug.splitlines()
    for line in lines:
        if line.startswith("boot: load \\ProcessorSmbiosDxe.efi: ") and not line.endswith(": Success"):
            return f"== nothing published: the firmware did not load the driver ({line.split(': ', 2)[-1]})"
    rejected = [line[len("platform: "):] for line in lines if line.startswith("platform: ") and " rejected" in line]
    if rejected:
        return f"== nothing published: the platform rejected {rejected[0]}"
    sizes = [GET_INFO.match(line) for line in lines]
    sizes = [match for match in sizes if match]
    if not sizes:
        return "== nothing published: the driver never asked the platform for the block"
    size = int(sizes[-1].group(1))
    if size < BLOCK_READ:
        return (f"== nothing published: the platform's block is {size} bytes, shorter than the "
                f"{BLOCK_READ} bytes the driver reads")
    return f"== nothing published: the platform's last GetInfo answer was {sizes[-1].group(0)[len('platform: '):]}"


def command(main):
    """Exits with main()'s status; when whoever read the output has gone, with
    the status a shell gives a writer whose pipe closed."""
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.stdout = open(os.devnull, "w")
        sys.exit(141)


if __name__ == "__main__":
    command(main)
