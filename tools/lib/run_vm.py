# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boot behind tools/run --vm: the VM flash (tools/flash --vm: the driver,
the SMBIOS table adapter and the CPUID processor information service) on a
QEMU CPU model and topology, and dmidecode's view of the processor and cache
records, as the boot runner dumps the firmware's table or, with --linux, as
Linux found it, beside what Linux itself says of the CPU."""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel  # noqa: E402
import ovmf  # noqa: E402

DRIVER_RECORDS = {(7, "L1 CACHE"), (7, "L2 CACHE"), (4, "P0")}


def progress(seconds, line):
    # The init program's report is for the host, not for reading.
    if line.startswith(tuple(f"{kernel.MARK} {word}" for word in ("hex", "line", "begin", "end"))):
        return
    try:
        print(f"  [{seconds:5.1f}s] {line}", flush=True)
    except BrokenPipeError:
        sys.stdout = open(os.devnull, "w")


def summary(table):
    """One line: the driver's records with their handles, or why there are
    none; tools/run's exit status follows it."""
    published = [f'type {s.type} "{s.string(s.formatted[4])}" handle {s.handle:#06x}' for s in table
                 if s.type in (4, 7) and len(s.formatted) > 4
                 and (s.type, s.string(s.formatted[4])) in DRIVER_RECORDS]
    processors = [s for s in table if s.type == 4]
    if published:
        return (f"== published {len(published)} records: " + ", ".join(published)
                + f"; {len(processors)} processor record{'s' if len(processors) != 1 else ''} in the table")
    if len(processors) > 1:
        return (f"== nothing published: {len(processors)} processor records (one a socket) were in the table, "
                "more than the block describes; the hypervisor's stay")
    return "== nothing published"


def linux_view(view):
    """Linux's own words on the CPU: model name, family, model and stepping
    of the first CPU, and its count of CPUs."""
    fields = {}
    for line in view.cpuinfo:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip(), value.strip())
    cpus = sum(1 for line in view.cpuinfo if line.startswith("processor"))
    return (f"== Linux: {fields.get('model name', '?')} (family {fields.get('cpu family', '?')}, model "
            f"{fields.get('model', '?')}, stepping {fields.get('stepping', '?')}), {cpus} CPU{'s' if cpus != 1 else ''}, "
            f"{fields.get('cpu cores', '?')} cores a package")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build directory holding the images")
    parser.add_argument("--work", required=True, help="the folder for the boot's disk, logs and dumps")
    parser.add_argument("--flash", required=True, metavar="IMAGE", help="the VM flash (tools/flash --vm)")
    parser.add_argument("--cpu", help="QEMU's CPU model (default: qemu64 under TCG, the host's under KVM)")
    parser.add_argument("--smp", default="1", help="QEMU's -smp topology (default 1)")
    parser.add_argument("--linux", choices=sorted(kernel.ENTRY_POINTS),
                        help="boot Linux, on the machine with this SMBIOS entry point")
    parser.add_argument("--timeout", type=float)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    firmware = ovmf.with_code(ovmf.PLAIN, os.path.abspath(args.flash))
    machine = f"-cpu {args.cpu or '(default)'} -smp {args.smp}"
    if args.linux:
        print("== kernel and busybox (build/kernel-cache; fetched with apt-get download the first time)", flush=True)
        try:
            kernel_image, initrd = kernel.prepare(os.path.join(build, "kernel-cache"))
        except kernel.Unreachable as why:
            print(f"cannot fetch the kernel: {why}", file=sys.stderr)
            return 1
        print(f"== booting {args.flash} and Linux on {machine} ({args.linux}-bit SMBIOS entry point)", flush=True)
        booted = kernel.boot(work, os.path.join(build, "OsBoot.efi"), kernel_image, initrd, {},
                             entry_point=args.linux, firmware=firmware, timeout=args.timeout or 300,
                             progress=progress, name="linux", cpu=args.cpu, smp=args.smp)
        result, dump = booted.boot, booted.view.dump()
        dump_path = os.path.join(work, "linux.smbios.dump")
    else:
        disk = ovmf.make_disk(os.path.join(work, "disk"), {}, runner=os.path.join(build, "BootRunner.efi"))
        vars_path = os.path.join(work, "OVMF_VARS_4M.fd")
        ovmf.fresh_vars(ovmf.PLAIN, vars_path)
        print(f"== booting {args.flash} on {machine}", flush=True)
        result = ovmf.boot(disk, vars_path, work, firmware=firmware, timeout=args.timeout or 60, progress=progress,
                           name="run", machine=ovmf.Machine(cpu=args.cpu, smp=args.smp))
        dump = ovmf.smbios_dump(result.debug)
        dump_path = os.path.join(work, "smbios.dump")
    print(f"== {'timed out after' if result.timed_out else 'machine off after'} {result.seconds:.1f}s "
          f"({result.accel.upper()})", flush=True)
    if dump is None:
        print(f"no SMBIOS table came out of the boot; logs: {result.logs['serial']}, {result.logs['debug']}",
              file=sys.stderr)
        return 1
    with open(dump_path, "wb") as out:
        out.write(dump)
    print(f"== dmidecode --from-dump {os.path.relpath(dump_path)} -t 4 -t 7", flush=True)
    sys.stdout.write(ovmf.dmidecode(dump_path, "-t", "4", "-t", "7"))
    if args.linux:
        print(linux_view(booted.view), flush=True)
    line = summary(ovmf.structures(dump))
    print(line, flush=True)
    return 0 if line.startswith("== published") else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.stdout = open(os.devnull, "w")
        sys.exit(141)
