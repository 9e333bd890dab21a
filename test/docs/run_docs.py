#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs the commands README.md and docs/*.md show, and checks what they print.

The block convention is in docs/README.md. In short: a ```console block is a
shell session, `$ command` (continued by `> ` lines) followed by the output
it must print; `[..]` in an output line matches any text, a line `...`
matches any number of lines, and a last line `[exit N]` expects status N
instead of 0. A ```python block is run with python3. A fence right after a
`<!-- not run: REASON -->` line is shown, not run. Blocks of other languages
(text, cpp, ...) show no command. Indented code blocks are refused, so that
every block says what it is.

Every command runs from the repository root with FIRMWARE_ACCEL=tcg, and
build/ must be the build folder the test belongs to. Afterwards `git status`
must show nothing that was not there before; anything new is named and
removed.

  run_docs.py [--build DIR] [--list] [FILE...]   default: README.md docs/*.md
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FENCE = re.compile(r"^( {0,3})(```|~~~)\s*([A-Za-z0-9_+-]*)(.*)$")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(\S.*?)\s*-->\s*$")
RUN_LANGUAGES = ("console", "python")
SHOWN_LANGUAGES = ("text", "cpp", "c", "cmake", "ini", "diff", "markdown", "json")
TIMEOUT = 900


class Block:
    def __init__(self, path, line, language, lines, reason):
        self.path, self.line, self.language, self.lines, self.reason = path, line, language, lines, reason

    def where(self):
        return f"{os.path.relpath(self.path, ROOT)}:{self.line}"


def read_blocks(path):
    """The fenced blocks of a Markdown file, and the problems: indented code
    blocks, fences without a language, not-run marks without a reason."""
    blocks, problems = [], []
    with open(path, encoding="utf-8") as handle:
        text = handle.read().split("\n")
    inside = None
    previous = ""
    for number, line in enumerate(text, 1):
        if inside is not None:
            if line.strip() == inside["fence"]:
                blocks.append(Block(path, inside["line"], inside["language"], inside["lines"], inside["reason"]))
                inside = None
            else:
                # A block inside a list item is indented with it.
                indent = inside["indent"]
                inside["lines"].append(line[len(indent):] if line.startswith(indent) else line.lstrip(" "))
            continue
        match = FENCE.match(line)
        if match:
            language = match.group(3)
            mark = NOT_RUN.match(previous.strip())
            if previous.strip().startswith("<!--") and "not run" in previous and not mark:
                problems.append(f"{os.path.relpath(path, ROOT)}:{number - 1}: a not-run mark needs a reason: "
                                "<!-- not run: REASON -->")
            if not language:
                problems.append(f"{os.path.relpath(path, ROOT)}:{number}: a fence needs a language "
                                f"({', '.join(RUN_LANGUAGES + SHOWN_LANGUAGES)})")
            elif language not in RUN_LANGUAGES + SHOWN_LANGUAGES:
                problems.append(f"{os.path.relpath(path, ROOT)}:{number}: unknown block language '{language}'")
            inside = {"fence": match.group(2), "indent": match.group(1), "line": number, "language": language,
                      "lines": [], "reason": mark.group(1) if mark else None}
        elif line.startswith("    ") and line.strip() and previous.strip() == "":
            problems.append(f"{os.path.relpath(path, ROOT)}:{number}: an indented code block; fence it as "
                            "```console (run), ```text (no command) or mark it <!-- not run: REASON -->")
        previous = line
    if inside is not None:
        problems.append(f"{os.path.relpath(path, ROOT)}:{inside['line']}: the fence is never closed")
    return blocks, problems


def session(lines):
    """A console block as (command, expected lines, expected status) steps."""
    steps = []
    for line in lines:
        if line.startswith("$ ") or line == "$":
            steps.append([line[2:], [], 0])
        elif line.startswith("> ") and steps and not steps[-1][1]:
            steps[-1][0] += "\n" + line[2:]
        elif steps:
            status = re.fullmatch(r"\[exit (\d+)\]", line.strip())
            if status:
                steps[-1][2] = int(status.group(1))
            else:
                steps[-1][1].append(line)
        elif line.strip():
            raise ValueError(f"output before the first command: {line!r}")
    for step in steps:
        while step[1] and not step[1][-1].strip():
            step[1].pop()
    return steps


def line_pattern(expected):
    parts = expected.rstrip().split("[..]")
    return re.compile(".*?".join(re.escape(part) for part in parts) + r"\Z", re.S)


def matches(expected, actual):
    """expected lines against actual lines: `...` takes any number of lines,
    `[..]` any text within a line; trailing blanks do not count."""
    actual = [line.rstrip() for line in actual]
    while actual and not actual[-1]:
        actual.pop()
    patterns = [None if line.strip() == "..." else line_pattern(line) for line in expected]
    memo = {}

    def walk(i, j):
        key = (i, j)
        if key not in memo:
            if i == len(patterns):
                memo[key] = j == len(actual)
            elif patterns[i] is None:
                memo[key] = any(walk(i + 1, k) for k in range(j, len(actual) + 1))
            else:
                memo[key] = j < len(actual) and bool(patterns[i].match(actual[j])) and walk(i + 1, j + 1)
        return memo[key]

    return walk(0, 0)


def environment():
    env = dict(os.environ, FIRMWARE_ACCEL="tcg", LC_ALL="C.UTF-8", PYTHONDONTWRITEBYTECODE="1")
    env.pop("BUILD_DIR", None)
    return env


def run_console(block):
    steps = session(block.lines)
    script = ["exec 2>&1", "cd " + sh_quote(ROOT)]
    for index, (command, _, _) in enumerate(steps):
        script += [f"printf '\\n@@docs-step {index}\\n'", command, f"printf '\\n@@docs-status {index} %d\\n' $?"]
    done = subprocess.run(["bash", "-c", "\n".join(script)], stdin=subprocess.DEVNULL, capture_output=True,
                          env=environment(), timeout=TIMEOUT)
    output = done.stdout.decode("utf-8", "replace").replace("\r", "")
    failures = []
    for index, (command, expected, status) in enumerate(steps):
        begin = output.find(f"\n@@docs-step {index}\n")
        end = output.find(f"\n@@docs-status {index} ")
        if begin < 0 or end < 0:
            failures.append(f"$ {command}\n  did not finish (the session stopped before it)")
            break
        got = output[begin + len(f"\n@@docs-step {index}\n"):end].split("\n")
        if got and got[-1] == "":
            got.pop()  # the newline that ends the command's last line
        got_status = int(output[end:].split("\n")[1].split()[2])
        if got_status != status or not matches(expected, got):
            failures.append(f"$ {command}\n  exit status {got_status} (expected {status})\n"
                            "  --- expected\n" + "".join(f"  | {line}\n" for line in expected) +
                            "  --- printed\n" + "".join(f"  | {line}\n" for line in got))
    return failures


def run_python(block):
    done = subprocess.run([sys.executable, "-"], input="\n".join(block.lines).encode(), cwd=ROOT,
                          capture_output=True, env=environment(), timeout=TIMEOUT)
    if done.returncode != 0:
        return [f"python3 exited {done.returncode}\n" + done.stdout.decode() + done.stderr.decode()]
    return []


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def git_status():
    done = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=all"],
                          capture_output=True, text=True)
    return set(done.stdout.splitlines()) if done.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="the build folder this test belongs to; must be the root's build/")
    parser.add_argument("--list", action="store_true", help="list the blocks and what happens to each")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    files = [os.path.abspath(f) for f in args.files] or \
        [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))

    blocks, problems = [], []
    for path in files:
        found, wrong = read_blocks(path)
        blocks += found
        problems += wrong
    for problem in problems:
        print(problem)
    if args.list:
        for block in blocks:
            what = ("not run: " + block.reason) if block.reason else \
                ("run" if block.language in RUN_LANGUAGES else "shown")
            print(f"{block.where()}: {block.language}: {what}")
        return 1 if problems else 0
    if problems:
        return 1
    if args.build and os.path.realpath(args.build) != os.path.realpath(os.path.join(ROOT, "build")):
        print(f"the documents' commands use build/; this build folder is {args.build}: skipped")
        return 77

    before = git_status()
    ran = failed = shown = 0
    for block in blocks:
        if block.reason or block.language not in RUN_LANGUAGES:
            shown += 1
            continue
        start = time.monotonic()
        failures = run_console(block) if block.language == "console" else run_python(block)
        ran += 1
        seconds = time.monotonic() - start
        print(f"{'FAIL' if failures else 'ok  '} {block.where()} ({block.language}, {seconds:.1f}s)", flush=True)
        for failure in failures:
            print("  " + failure.replace("\n", "\n  "))
        failed += bool(failures)

    after = git_status()
    if before is not None and after is not None and after != before:
        print("the commands changed the work tree (git status):")
        for entry in sorted(after - before):
            print("  " + entry)
            path = os.path.join(ROOT, entry[3:])
            if entry.startswith("??") and os.path.isfile(path):
                os.remove(path)
        failed += 1
    print(f"{ran} blocks run, {shown} shown only, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
