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
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel  # noqa: E402
import ovmf  # noqa: E402
import run_firmware  # noqa: E402


# The exit status where the table holds more processor records than the block
# describes (more than one socket): the hypervisor's records stay, as the
# table adapter's policy says, and nothing is published. A script tells it
# from a failure.
HYPERVISORS_STAY = 3
STAY = "the hypervisor's stay"


def outcome(last):
    return HYPERVISORS_STAY if last.endswith(STAY) else 1


def summary(table):
    """One line: the driver's records with their handles, or why there are
    none; tools/run's exit status follows it (see outcome)."""
    published = run_firmware.published(table)
    processors = [s for s in table if s.type == 4]
    if published:
        return (f"== published {len(published)} records: " + ", ".join(published)
                + f"; {len(processors)} processor record{'s' if len(processors) != 1 else ''} in the table")
    if len(processors) > 1:
        return (f"== nothing published: {len(processors)} processor records (one a socket) were in the table, "
                f"more than the block describes; {STAY}")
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


# SMBIOS type 7's associativity codes by ways, and the offsets read here.
WAYS_OF_CODE = {0x03: 1, 0x04: 2, 0x05: 4, 0x07: 8, 0x09: 12, 0x08: 16, 0x0E: 20, 0x0A: 24, 0x0B: 32, 0x0C: 48,
                0x0D: 64}
CACHE_INSTALLED, CACHE_ASSOCIATIVITY = 0x09, 0x12
CORE_COUNT, THREAD_COUNT, CORE_COUNT2, THREAD_COUNT2 = 0x23, 0x25, 0x2A, 0x2E
# Leaf 80000006h's associativity codes by the ways Linux gives them: an AMD
# processor without topology extensions has its level-1 ways, leaf
# 80000005h's plain counts, read through that table.
CODE_OF_WAYS = {1: 1, 2: 2, 4: 4, 8: 6, 16: 8, 32: 0xA, 48: 0xB, 64: 0xC, 96: 0xD, 128: 0xE}


def linux_cpu(view):
    """cpuinfo's fields of the first CPU, and each CPU's topology and cache
    files by CPU number."""
    fields = {}
    for line in view.cpuinfo:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip(), value.strip())
    files = {}
    for line in view.cpu_files:
        found = re.match(r"/sys/devices/system/cpu/cpu(\d+)/(.+?):(.*)$", line)
        if found:
            files.setdefault(int(found[1]), {})[found[2]] = found[3].strip()
    return fields, files


def cpu_count(text):
    """The CPUs a list such as 0-1,4 names."""
    count = 0
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def linux_caches(files, level):
    """The level's caches, each once (Linux lists a shared one under each of
    its CPUs): (type, KiB, ways, CPUs sharing it)."""
    found = {}
    for cpu in files.values():
        for index in sorted({path.split("/")[1] for path in cpu if path.startswith("cache/index")}):
            entry = {name: cpu.get(f"cache/{index}/{name}", "")
                     for name in ("level", "type", "size", "ways_of_associativity", "shared_cpu_list")}
            size = re.fullmatch(r"(\d+)K", entry["size"])
            if entry["level"] == str(level) and size and entry["ways_of_associativity"].isdigit():
                found[(entry["type"], entry["shared_cpu_list"])] = (
                    entry["type"].lower(), int(size[1]), int(entry["ways_of_associativity"]),
                    cpu_count(entry["shared_cpu_list"]))
    return list(found.values())


def record_kib(word):
    return (word & 0x7FFF) * 64 if word & 0x8000 else word


def linux_counts(view, table):
    """Linux's count of packages, cores and threads and of each cache level's
    size and ways, each beside the record that says the same, and a note
    where the two differ by a rule docs/vm.md gives."""
    fields, files = linux_cpu(view)
    if not files:
        return ["== Linux listed no CPU files"]
    threads = len(files)
    packages = len({cpu.get("topology/physical_package_id") for cpu in files.values()})
    cores = len({tuple(cpu.get(f"topology/{name}") for name in ("physical_package_id", "die_id", "core_id"))
                 for cpu in files.values()})
    records = {(s.type, s.string(s.formatted[4])): s for s in table if s.type in (4, 7) and len(s.formatted) > 4}
    p0 = records.get((4, "P0"))
    said = "no P0 record"
    if p0 and len(p0.formatted) > THREAD_COUNT:
        said = f"P0: {counted(p0, CORE_COUNT, CORE_COUNT2)} cores, {counted(p0, THREAD_COUNT, THREAD_COUNT2)} threads"
    lines = [f"== Linux counts {plural(packages, 'package')}, {plural(cores, 'core')}, {plural(threads, 'thread')}; "
             f"{said}"]
    notes = []
    flags = set(fields.get("flags", "").split())
    for level in (1, 2, 3):
        caches = linux_caches(files, level)
        if not caches:
            continue
        groups = {}
        for kind, size, ways, sharing in caches:
            groups.setdefault((kind, size, ways), []).append(sharing)
        parts = [f"{len(shares)} {kind} of {size} KiB, {ways}-way" for (kind, size, ways), shares in groups.items()]
        sharing = {share for shares in groups.values() for share in shares}
        each = ("one a core" if sharing == {threads // cores} else "one a thread" if sharing == {1}
                else "one a package" if sharing == {threads // packages}
                else "shared by " + "/".join(str(share) for share in sorted(sharing)) + " CPUs")
        total = sum(size for _, size, _, _ in caches) // max(packages, 1)
        record = records.get((7, f"L{level} CACHE"))
        if record and len(record.formatted) > CACHE_ASSOCIATIVITY:
            kib = record_kib(int.from_bytes(record.formatted[CACHE_INSTALLED:CACHE_INSTALLED + 2], "little"))
            code = record.formatted[CACHE_ASSOCIATIVITY]
            ways = f"{WAYS_OF_CODE[code]}-way" if code in WAYS_OF_CODE else "Other" if code == 0x01 else "ways unknown"
            shown = f"the L{level} record: {kib} KiB, {ways}" + ("" if kib == total else f", not Linux's {total} KiB")
        else:
            shown = f"no L{level} record"
        lines.append(f"== Linux's L{level}: {', and '.join(parts)}, {each}: {total} KiB a package; {shown}")
        if level == 1 and sharing == {1} and threads > cores:
            notes.append("== note: Linux's L1 is one a thread, as QEMU's CPUID gives each thread its own (where a "
                         "core's threads share one on a real part); the record counts them as Linux does")
        if level == 1 and fields.get("vendor_id") == "AuthenticAMD" and "topoext" not in flags:
            read = {ways: CODE_OF_WAYS[ways] for _, _, ways, _ in caches if CODE_OF_WAYS.get(ways, ways) != ways}
            if read:
                notes.append("== note: Linux's " + " and ".join(f"{ways} ways for an L1 are CPUID's {real}"
                                                                for ways, real in sorted(read.items()))
                             + ": without topology extensions Linux reads leaf 80000005h's ways through leaf "
                               "80000006h's code table")
    return lines + notes


def plural(count, name):
    return f"{count} {name}{'' if count == 1 else 's'}"


def counted(record, at, at2):
    """A count of the processor record, from its 2-byte field where the
    byte says 0xFF."""
    value = record.formatted[at]
    if value == 0xFF and len(record.formatted) > at2 + 1:
        value = int.from_bytes(record.formatted[at2:at2 + 2], "little")
    return value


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
    parser.add_argument("--secure-boot", action="store_true",
                        help="the flash is on OVMF's Secure Boot build: boot it with the snakeoil variable store, "
                             "what it loads from the disk signed with the snakeoil key")
    args = parser.parse_args()

    build, work = run_firmware.folders(args)
    first = "ProcessorInfoDump.efi" if args.capture else "OsBoot.efi" if args.linux else "BootRunner.efi"
    images = run_firmware.staged(work, {"flash": os.path.abspath(args.flash), "runner": os.path.join(build, first)})
    run_firmware.release_build()
    firmware = ovmf.with_code(ovmf.SECURE if args.secure_boot else ovmf.PLAIN, images["flash"])
    accel = accelerator()
    cpu = ovmf.cpu_shown(ovmf.Machine(cpu=args.cpu), accel)
    default = "" if args.cpu else (" (QEMU's default under TCG)" if accel == "tcg" else
                                   " (the host's, under KVM; qemu64, QEMU's default, under TCG)")
    machine = f"-cpu {cpu}{default} -smp {args.smp}"
    flash = run_firmware.as_given(args.flash)
    if args.secure_boot:
        flash += " (Secure Boot on, the snakeoil key enrolled)"
    if args.driver_note:
        flash += f", whose driver is {args.driver_note},"
    if args.capture:
        return run_firmware.run_capture(build, work, {}, images["runner"], firmware,
                                        ovmf.Machine(cpu=args.cpu, smp=args.smp), args,
                                        f"the block the CPUID service of {flash} hands over on {machine}")
    if args.linux:
        files = run_firmware.linux_files(build)
        if files is None:
            return 1
        runner, kernel_image, initrd = images["runner"], *files
        if args.secure_boot:
            # The first stage and the kernel come from the disk.
            signed = run_firmware.sign(work, {"runner": runner, "kernel": kernel_image}, ("runner", "kernel"))
            runner, kernel_image = signed["runner"], signed["kernel"]
        print(f"== booting {flash} and Linux on {machine} ({args.linux}-bit SMBIOS entry point)", flush=True)
        booted = kernel.boot(work, runner, kernel_image, initrd, {}, entry_point=args.linux,
                             firmware=firmware, timeout=args.timeout or 300, progress=run_firmware.linux_progress,
                             name="linux", cpu=args.cpu, smp=args.smp)
        result, dump, dump_path = booted.boot, booted.view.dump(), os.path.join(work, "linux.smbios.dump")
        missing = "Linux reported no SMBIOS table"

        def lines(table):
            return [linux_view(booted.view), *linux_counts(booted.view, table), summary(table)]
    else:
        if args.secure_boot:
            images = run_firmware.sign(work, images, ("runner",))
        disk = ovmf.make_disk(os.path.join(work, "disk"), {}, runner=images["runner"])
        vars_path = os.path.join(work, "OVMF_VARS_4M.fd")
        ovmf.fresh_vars(firmware, vars_path)
        print(f"== booting {flash} on {machine}", flush=True)
        result = ovmf.boot(disk, vars_path, work, firmware=firmware, timeout=args.timeout or 60,
                           progress=run_firmware.progress, name="run", machine=ovmf.Machine(cpu=args.cpu, smp=args.smp))
        dump, dump_path = ovmf.smbios_dump(result.debug), os.path.join(work, "smbios.dump")
        missing, lines = "no SMBIOS dump came out of the boot", lambda table: [summary(table)]
    run_firmware.ended(result)
    return run_firmware.show_records(dump, dump_path, result, missing, lines, outcome)


if __name__ == "__main__":
    run_firmware.command(main)
