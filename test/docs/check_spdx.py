#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every source file the repository tracks carries the licence's SPDX line:
C++ sources and headers, Python, shell, CMake and .in templates. Run from
anywhere; exits 1 and names each file without one."""

import os
import subprocess
import sys

SPDX = "SPDX-License-Identifier: BSD-2-Clause-Patent"
SUFFIXES = (".cpp", ".h", ".hpp", ".c", ".py", ".sh", ".cmake", ".in", ".S", ".inf")
NAMES = ("CMakeLists.txt",)
# The line stands first, or right after the shebang; a few lines of slack
# for a coding line or an encoding mark.
HEAD_LINES = 3
# The EDK II package's files end their file header with it, after the
# abstract, the description and the Copyright line, as EDK II's do.
PACKAGE = "ProcessorSmbiosPkg/"
PACKAGE_HEAD_LINES = 40


def tracked(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
        return [name for name in out.decode().split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        # Not a git checkout (an unpacked archive): every file under the root.
        found = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".git", "build"))]
            found += [os.path.relpath(os.path.join(folder, f), root) for f in files]
        return found


def is_source(root, name):
    base = os.path.basename(name)
    if base in NAMES or base.endswith(SUFFIXES):
        return True
    try:
        with open(os.path.join(root, name), "rb") as handle:
            return handle.read(2) == b"#!"
    except OSError:
        return False


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    missing = []
    checked = 0
    for name in sorted(tracked(root)):
        path = os.path.join(root, name)
        if not os.path.isfile(path) or not is_source(root, name):
            continue
        checked += 1
        lines = PACKAGE_HEAD_LINES if name.startswith(PACKAGE) else HEAD_LINES
        with open(path, encoding="utf-8", errors="replace") as handle:
            head = [handle.readline() for _ in range(lines)]
        if not any(SPDX in line for line in head):
            missing.append(name)
    for name in missing:
        print(f"{name}: no '{SPDX}' line in its file header")
    print(f"{checked} source files checked, {len(missing)} without the SPDX line")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
