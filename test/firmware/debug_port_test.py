# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The debug image in OVMF: build/debug/ProcessorSmbiosDxe.efi writes its
lines to QEMU's debug console, where they sit among the test platform's.

    debug_port_test.py --build DIR --work DIR [--uart IMAGE] Example|ShortBlock

--uart IMAGE boots IMAGE, a debug image for the 16550 UART at 0x3F8 instead,
whose lines arrive on QEMU's serial port among the firmware's console output.
"""

import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import block_example, block_short, boot_runner_disk, fresh_vars, main, ovmf  # noqa: E402


def platform_value(run, boot, pattern, what):
    found = re.findall(pattern, boot.debug, re.M)
    run.expect(found, f"the platform logged no {what}")
    return found


def expected_example(run, boot):
    handles = platform_value(run, boot, r"^platform: ReserveHandle -> (0x[0-9a-f]{4})$", "ReserveHandle")
    run.equal(len(handles), 2, "handles the platform reserved")
    return ["driver: start",
            "driver: SMBIOS table service: Success",
            "driver: processor information service: Success",
            "driver: GetInfo size query: Buffer Too Small, size 151",
            "driver: block buffer of 151 bytes",
            "driver: GetInfo block: Success, size 151",
            "driver: processor record of 100 bytes",
            f"driver: added type 7 handle {handles[0]} length 29: Success",
            f"driver: added type 7 handle {handles[1]} length 29: Success",
            "driver: added type 4 length 100, handle the service's: Success",
            "driver: publishing: Success",
            "driver: entry point returns Success"]


def expected_short_block(run, boot):
    return ["driver: start",
            "driver: SMBIOS table service: Success",
            "driver: processor information service: Success",
            "driver: GetInfo size query: Buffer Too Small, size 100",
            "driver: block buffer of 100 bytes",
            "driver: GetInfo block: Success, size 100",
            "driver: short block of 100 bytes: nothing published",
            "driver: block buffer released",
            "driver: publishing: Bad Buffer Size",
            "driver: entry point returns Success"]


def scenario(run, platform, expected, check_table):
    uart = run.args.uart and os.path.abspath(run.args.uart)
    driver = uart or run.image(os.path.join("debug", "ProcessorSmbiosDxe.efi"))
    disk = boot_runner_disk(run, "disk", run.image(platform), driver)
    shown = []
    result = run.boot("debug", disk, fresh_vars(run, ovmf.PLAIN, "debug"),
                      progress=lambda seconds, line: shown.append(line))
    run.expect("boot: start \\ProcessorSmbiosDxe.efi: Success" in result.debug, "the debug driver did not start")
    if uart:
        lines = [line for line in result.serial.splitlines() if line.startswith("driver: ")]
        run.equal(result.debug_lines("driver: "), [], "lines on the debug console from the UART image")
        # The serial port has every line in the order written, the platform's
        # and the runner's copies among the driver's: the progress that
        # tools/run shows merges the two streams into that order.
        ours = ("driver: ", "platform: ", "boot: ")
        run.equal([line for line in shown if line.startswith(ours)],
                  [line.strip() for line in result.serial.splitlines() if line.strip().startswith(ours)],
                  "the boot's lines as shown, against the serial port's order")
    else:
        lines = result.debug_lines("driver: ")
    run.equal(lines, expected(run, result), "the debug image's lines")
    # The log changes nothing the driver does. The debug images are the
    # default image's, whichever image the build makes.
    check_table(run, run.table(result), l3=False)


SCENARIOS = {
    "Example": lambda run, _: scenario(run, "TestPlatform.efi", expected_example, block_example),
    "ShortBlock": lambda run, _: scenario(run, "TestPlatformShortBlock.efi", expected_short_block, block_short),
}


def options(parser):
    parser.add_argument("--uart", help="a debug image for the UART at 0x3F8")


if __name__ == "__main__":
    sys.exit(main(__doc__, SCENARIOS, options))
