#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Records the CPUID of a QEMU CPU model's boot processor as a dump for the
decoding tests: boots the test kernel (tools/lib/kernel.py) under TCG with an
initramfs whose /init is CpuidDump.c, and writes NAME.cpuid beside this
script.

    test/vm/cpuid/record.py BUILD_DIR NAME QEMU_OPTION...
    e.g. test/vm/cpuid/record.py build epyc-1x2x1 -cpu EPYC -smp 2,sockets=1,cores=2,threads=1
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "lib"))
import kernel  # noqa: E402
import ovmf  # noqa: E402

LINE = re.compile(r"C ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8})")


def main():
    if len(sys.argv) < 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    build, name, options = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3:]
    kernel_image, _ = kernel.prepare(os.path.join(build, "kernel-cache"))
    with tempfile.TemporaryDirectory() as work:
        program = os.path.join(work, "init")
        subprocess.run(["cc", "-O2", "-static", "-nostdlib", "-ffreestanding", "-fno-stack-protector",
                        "-o", program, os.path.join(HERE, "CpuidDump.c")], check=True)
        with open(program, "rb") as source:
            init = source.read()
        initrd = os.path.join(work, "initrd")
        with open(initrd, "wb") as out:
            out.write(kernel.newc([("dev", kernel.DIRECTORY | 0o755, b""),
                                   ("dev/console", kernel.CHARACTER_DEVICE | 0o600, b"", (5, 1)),
                                   ("init", kernel.FILE | 0o755, init)]))
        booted = subprocess.run([ovmf.QEMU, "-accel", "tcg", "-machine", "q35", "-m", "512",
                                 *options, "-kernel", kernel_image, "-initrd", initrd,
                                 "-append", "console=ttyS0 quiet rdinit=/init", "-nographic", "-no-reboot"],
                                capture_output=True, text=True, errors="replace", timeout=300)
    rows = LINE.findall(booted.stdout)
    if not rows:
        sys.exit(f"no CPUID lines came out of the boot:\n{booted.stderr}")
    path = os.path.join(HERE, f"{name}.cpuid")
    with open(path, "w") as out:
        out.write("# SPDX-License-Identifier: BSD-2-Clause-Patent\n"
                  f"# CPUID of the boot processor, recorded under {booted_version()}, TCG:\n"
                  f"#   qemu-system-x86_64 -accel tcg {' '.join(options)}\n"
                  "# leaf subleaf eax ebx ecx edx\n")
        out.writelines(" ".join(row) + "\n" for row in rows)
    print(f"{path}: {len(rows)} leaves and subleaves")
    return 0


def booted_version():
    version = subprocess.run([ovmf.QEMU, "--version"], capture_output=True, text=True).stdout
    found = re.search(r"version (\d+\.\d+)", version)
    return f"QEMU {found[1]}" if found else "QEMU"


if __name__ == "__main__":
    sys.exit(main())
