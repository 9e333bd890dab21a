#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The field table of docs/platform.md against the records the host bench
builds: the preview program (the driver's sources on the bench) publishes
for a block whose every byte differs, as the default image and as the L3
image (--l3), and each row's offset, width and source must give the bytes
the record holds. The rows must also cover every byte of both formatted
areas.

  platform_fields.py PREVIEW_PROGRAM [PLATFORM_MD]
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "test", "lib"))
import field_table  # noqa: E402

VERSION = b"Field table check processor @ 1.23GHz"
HEADER = re.compile(r"^Record \d+: .* \(type (\d+)\), handle (0x[0-9a-fA-F]+), (\d+) bytes$")
HEX = re.compile(r"^  [0-9a-f]{4}  ((?:[0-9a-f]{2} ){1,16})")


def distinct_block():
    # Every byte a different value from its neighbours' fields, so a field
    # read from the wrong offset or with the wrong width shows.
    block = bytearray((0x11 + 0x35 * i) & 0xFF for i in range(0x97))
    block[0x1A:0x1A + 77] = VERSION.ljust(77, b"\0")
    return bytes(block)


def published(preview, block, options=()):
    with tempfile.NamedTemporaryFile(suffix=".bin") as handle:
        handle.write(block)
        handle.flush()
        done = subprocess.run([preview, *options, handle.name], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{preview} exited {done.returncode}: {done.stderr}")
    records, current = [], None
    for line in done.stdout.splitlines():
        match = HEADER.match(line)
        if match:
            current = {"type": int(match.group(1)), "handle": int(match.group(2), 16),
                       "length": int(match.group(3)), "bytes": bytearray()}
            records.append(current)
        elif current is not None and HEX.match(line):
            current["bytes"] += bytes.fromhex(HEX.match(line).group(1))
    for record in records:
        assert len(record["bytes"]) == record["length"], record
    return records


def strings(record):
    raw = bytes(record["bytes"][record["bytes"][1]:])
    return [s.decode("latin-1") for s in raw.rstrip(b"\0").split(b"\0")] if raw.strip(b"\0") else []


def host_vendor():
    with open("/proc/cpuinfo") as handle:
        for line in handle:
            if line.startswith("vendor_id"):
                return line.split(":", 1)[1].strip()
    return None


def main():
    preview = sys.argv[1]
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "platform.md")
    rows = field_table.read_rows(doc)
    block = distinct_block()
    problems, checked, seen = [], 0, 0
    for image, options, levels in (("default image", (), 2), ("L3 image", ("--l3",), 3)):
        records = published(preview, block, options)
        seen += len(records)
        found, count = check(rows, block, records, levels)
        problems += [f"{image}: {problem}" for problem in found]
        checked += count
    for problem in problems:
        print(problem)
    print(f"{len(rows)} rows, {checked} fields checked in {seen} records, {len(problems)} problems")
    return 1 if problems else 0


def check(rows, block, records, levels):
    """The problems of records (levels cache records and the processor
    record) against rows, and how many fields were checked."""
    caches = [r for r in records if r["type"] == 7]
    processors = [r for r in records if r["type"] == 4]
    problems = []
    if [r["type"] for r in records] != [7] * levels + [4]:
        problems.append(f"published types {[r['type'] for r in records]}, expected {[7] * levels + [4]}")
    handles = {level: record["handle"] for level, record in enumerate(caches, 1)}
    checked = 0
    for kind, instances in ((4, [(processors[0], 0)] if processors else []),
                            (7, [(record, level) for level, record in enumerate(caches, 1)])):
        kind_rows = sorted((r for r in rows if r["type"] == kind), key=lambda r: r["offset"])
        for record, level in instances:
            # The rows cover the formatted area exactly, with no gap or overlap.
            at = 0
            for row in kind_rows:
                if row["offset"] != at:
                    problems.append(f"type {kind}: the table jumps from 0x{at:02X} to 0x{row['offset']:02X}")
                at = row["offset"] + row["width"]
            if at != record["bytes"][1]:
                problems.append(f"type {kind}: the table ends at 0x{at:02X}, the formatted area at "
                                f"0x{record['bytes'][1]:02X}")
            problems += field_table.field_problems(rows, kind, record["bytes"], strings(record), record["handle"],
                                                   level, block, handles, host_vendor())
            checked += len(kind_rows)
    return problems, checked


if __name__ == "__main__":
    sys.exit(main())
