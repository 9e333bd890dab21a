# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boot behind tools/run --vm: the VM flash (tools/flash --vm: the driver,
the SMBIOS table adapter and the CPUID processor information service) on a
QEMU CPU model and topology, and dmidecode's view of the processor and cache
records, as the boot runner dumps the firmware's table or, with --linux, as
Linux found it, beside what Linux itself says of the CPU. Its command line,
progress, records and exit status are tools/run's other boots'
(run_firmware.py)."""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel  # noqa: E402
import ovmf  # noqa: E402
import run_firmware  # noqa: E402


def summary(table):
    """One line: the driver's records with their handles, or why there are
    none; tools/run's exit status follows it."""
    published = run_firmware.published(table)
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
    cores = fields.get("cpu cores", "?")
    return (f"== Linux: {fields.get('model name', '?')} (family {fields.get('cpu family', '?')}, model "
            f"{fields.get('model', '?')}, stepping {fields.get('stepping', '?')}), {cpus} CPU{'s' if cpus != 1 else ''}, "
            f"{cores} core{'' if cores == '1' else 's'} a package")


def check(args):
    """tools/run's check of --cpu and --smp before it builds: the line that
    says what QEMU would refuse, exit status 1; else 0."""
    problem = ovmf.smp_problem(args.smp) or (args.cpu and ovmf.cpu_problem(args.cpu, accelerator() == "kvm"))
    if problem:
        print(problem)
        return 1
    return 0


def accelerator():
    """The accelerator the boot starts under."""
    chosen = os.environ.get("FIRMWARE_ACCEL")
    return chosen if chosen in ("tcg", "kvm") else "kvm" if ovmf.kvm_usable() else "tcg"


def main():
    if "--check" in sys.argv[1:]:
        checked = argparse.ArgumentParser(description="only check --cpu and --smp, as QEMU would")
        checked.add_argument("--check", action="store_true", required=True)
        checked.add_argument("--cpu")
        checked.add_argument("--smp", default="1")
        return check(checked.parse_args())
    parser = run_firmware.options(__doc__)
    parser.add_argument("--flash", required=True, metavar="IMAGE", help="the VM flash (tools/flash --vm)")
    parser.add_argument("--cpu", help="QEMU's CPU model (default: qemu64 under TCG, the host's under KVM)")
    parser.add_argument("--smp", default="1", help="QEMU's -smp topology (default 1)")
    args = parser.parse_args()

    build, work = run_firmware.folders(args)
    first = "ProcessorInfoDump.efi" if args.capture else "OsBoot.efi" if args.linux else "BootRunner.efi"
    images = run_firmware.staged(work, {"flash": os.path.abspath(args.flash), "runner": os.path.join(build, first)})
    run_firmware.release_build()
    firmware = ovmf.with_code(ovmf.PLAIN, images["flash"])
    accel = accelerator()
    cpu = ovmf.cpu_shown(ovmf.Machine(cpu=args.cpu), accel)
    default = "" if args.cpu else (" (QEMU's default under TCG)" if accel == "tcg" else
                                   " (the host's, under KVM; qemu64, QEMU's default, under TCG)")
    machine = f"-cpu {cpu}{default} -smp {args.smp}"
    flash = f"{args.flash}, whose driver is {args.driver_note}," if args.driver_note else args.flash
    if args.capture:
        return run_firmware.run_capture(build, work, {}, images["runner"], firmware,
                                        ovmf.Machine(cpu=args.cpu, smp=args.smp), args,
                                        f"the block the CPUID service of {flash} hands over on {machine}")
    if args.linux:
        files = run_firmware.linux_files(build)
        if files is None:
            return 1
        print(f"== booting {flash} and Linux on {machine} ({args.linux}-bit SMBIOS entry point)", flush=True)
        booted = kernel.boot(work, images["runner"], *files, {}, entry_point=args.linux,
                             firmware=firmware, timeout=args.timeout or 300, progress=run_firmware.linux_progress,
                             name="linux", cpu=args.cpu, smp=args.smp)
        result, dump, dump_path = booted.boot, booted.view.dump(), os.path.join(work, "linux.smbios.dump")
        missing, lines = "Linux reported no SMBIOS table", lambda table: [linux_view(booted.view), summary(table)]
    else:
        disk = ovmf.make_disk(os.path.join(work, "disk"), {}, runner=images["runner"])
        vars_path = os.path.join(work, "OVMF_VARS_4M.fd")
        ovmf.fresh_vars(ovmf.PLAIN, vars_path)
        print(f"== booting {flash} on {machine}", flush=True)
        result = ovmf.boot(disk, vars_path, work, firmware=firmware, timeout=args.timeout or 60,
                           progress=run_firmware.progress, name="run", machine=ovmf.Machine(cpu=args.cpu, smp=args.smp))
        dump, dump_path = ovmf.smbios_dump(result.debug), os.path.join(work, "smbios.dump")
        missing, lines = "no SMBIOS dump came out of the boot", lambda table: [summary(table)]
    run_firmware.ended(result)
    return run_firmware.show_records(dump, dump_path, result, missing, lines)


if __name__ == "__main__":
    run_firmware.command(main)
