# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The field table of docs/platform.md, between its "field table" markers:
for each field of the driver's records, its offset, width and source, and
what that source makes of a given block. Shared by the docs test, which
checks the table against the host bench, and the firmware tests, which check
the records a platform's block publishes against it."""

import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PLATFORM_MD = os.path.join(ROOT, "docs", "platform.md")
# Where each level's cache entry starts in the block (level 3: the L3
# image's).
CACHE_ENTRY = {1: 0x6D, 2: 0x7B, 3: 0x89}
# A link to a level with no record.
NO_RECORD = 0xFFFF
VERSION_AREA = (0x1A, 77)


def read_rows(path=PLATFORM_MD):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    body = text.split("<!-- field table: begin -->", 1)[1].split("<!-- field table: end -->", 1)[0]
    rows = []
    for line in body.strip().splitlines()[2:]:
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        rows.append({"type": int(cells[0]), "offset": int(cells[1], 16), "width": int(cells[2]),
                     "field": cells[3], "source": cells[4]})
    return rows


def block_version(block):
    """The version text of a block: the area's bytes before its NUL, at most
    one less than the area."""
    start, size = VERSION_AREA
    return block[start:start + size - 1].split(b"\0", 1)[0].decode("latin-1")


def expected(row, formatted, strings, handle, level, block, handles, vendor):
    """What the row's source says the field holds: its bytes, or for a string
    field ("string", wanted, found) with the string the record names."""
    source, width = row["source"], row["width"]
    if match := re.fullmatch(r"constant (0x[0-9A-Fa-f]+|\d+)", source):
        return int(match.group(1), 0).to_bytes(width, "little")
    if match := re.fullmatch(r"block (0x[0-9A-Fa-f]+)", source):
        at = int(match.group(1), 16)
        return block[at:at + width]
    if match := re.fullmatch(r"entry \+(\d+)", source):
        at = CACHE_ENTRY[level] + int(match.group(1))
        return block[at:at + width]
    if source == "handle":
        return handle.to_bytes(width, "little")
    if match := re.fullmatch(r"handle of L([123])", source):
        return handles.get(int(match.group(1)), NO_RECORD).to_bytes(width, "little")
    if source.startswith("string "):
        names = re.findall(r'"([^"]*)"', source)
        if names:
            want = names[0] if len(names) == 1 else names[level - 1]
        elif source == "string CPUID":
            want = vendor
        elif source == "string block 0x1A":
            want = block_version(block)
        else:
            raise ValueError(f"unknown source {source!r}")
        number = formatted[row["offset"]]
        got = strings[number - 1] if 0 < number <= len(strings) else None
        # An empty text is no string: the field holds 0.
        return ("string", want or None, got)
    raise ValueError(f"unknown source {source!r}")


def field_problems(rows, kind, formatted, strings, handle, level, block, handles, vendor):
    """Each field of one record that differs from what its row's source gives
    (level: the cache level of a type 7 record; handles: the cache records'
    handles by level, a level without a record left out)."""
    problems = []
    for row in sorted((r for r in rows if r["type"] == kind), key=lambda r: r["offset"]):
        want = expected(row, formatted, strings, handle, level, block, handles, vendor)
        got = bytes(formatted[row["offset"]:row["offset"] + row["width"]])
        where = f"type {kind} L{level or ''} 0x{row['offset']:02X} {row['field']}"
        if isinstance(want, tuple):
            if want[1] != want[2]:
                problems.append(f"{where}: string {want[2]!r}, the table says {want[1]!r}")
        elif got != bytes(want):
            problems.append(f"{where}: record holds {got.hex(' ')}, the table's source ({row['source']}) "
                            f"gives {bytes(want).hex(' ')}")
    return problems
