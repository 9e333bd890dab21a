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

A document's blocks run side by side, each in a scratch folder of its own
under build/docs/ (its TMPDIR, and its RUN_DIR for tools/run, which
`build/run` in the block's commands and output stands for). A fence right
after `<!-- after the block above: REASON -->` waits for the block before it
in the document, which makes what it needs. Every command runs from the
repository root with FIRMWARE_ACCEL=tcg, and build/ must be the build folder
the test belongs to. Afterwards `git status` must show nothing that was not
there before; anything new is named and removed.

  run_docs.py [--build DIR] [--jobs N] [--list] [FILE...]
                                          default: README.md docs/*.md
"""

import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FENCE = re.compile(r"^( {0,3})(```|~~~)\s*([A-Za-z0-9_+-]*)(.*)$")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(\S.*?)\s*-->\s*$")
AFTER = re.compile(r"^<!--\s*after the block above:\s*(\S.*?)\s*-->\s*$")
RUN_LANGUAGES = ("console", "python")
SHOWN_LANGUAGES = ("text", "cpp", "c", "cmake", "ini", "diff", "markdown", "json")
TIMEOUT = 900


class Block:
    def __init__(self, path, line, language, lines, reason, after=False):
        self.path, self.line, self.language, self.lines, self.reason = path, line, language, lines, reason
        # Whether it waits for the block before it in the document.
        self.after = after

    def where(self):
        return f"{os.path.relpath(self.path, ROOT)}:{self.line}"

    def runs(self):
        return not self.reason and self.language in RUN_LANGUAGES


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
                blocks.append(Block(path, inside["line"], inside["language"], inside["lines"], inside["reason"],
                                    inside["after"]))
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
            after = AFTER.match(previous.strip())
            if previous.strip().startswith("<!--") and "not run" in previous and not mark:
                problems.append(f"{os.path.relpath(path, ROOT)}:{number - 1}: a not-run mark needs a reason: "
                                "<!-- not run: REASON -->")
            if previous.strip().startswith("<!--") and "after the block above" in previous and not after:
                problems.append(f"{os.path.relpath(path, ROOT)}:{number - 1}: an after mark needs a reason: "
                                "<!-- after the block above: REASON -->")
            if not language:
                problems.append(f"{os.path.relpath(path, ROOT)}:{number}: a fence needs a language "
                                f"({', '.join(RUN_LANGUAGES + SHOWN_LANGUAGES)})")
            elif language not in RUN_LANGUAGES + SHOWN_LANGUAGES:
                problems.append(f"{os.path.relpath(path, ROOT)}:{number}: unknown block language '{language}'")
            inside = {"fence": match.group(2), "indent": match.group(1), "line": number, "language": language,
                      "lines": [], "reason": mark.group(1) if mark else None, "after": bool(after)}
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


class Scratch:
    """A block's own folders under build/docs/: its TMPDIR, and its RUN_DIR,
    which `build/run` in the block's commands and output stands for."""

    def __init__(self, block):
        name = re.sub(r"[^A-Za-z0-9.-]", "_", os.path.relpath(block.path, ROOT)) + f"-{block.line}"
        self.folder = os.path.join(ROOT, "build", "docs", name)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.tmp = os.path.join(self.folder, "tmp")
        self.run = os.path.join(self.folder, "run")
        os.makedirs(self.tmp)
        # As tools/run shows a path under the root: relative to it.
        self.run_shown = os.path.relpath(self.run, ROOT)

    def mapped(self, text):
        return re.sub(r"\bbuild/run\b", self.run_shown, text)

    def environment(self):
        return dict(environment(), TMPDIR=self.tmp, RUN_DIR=self.run)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def environment():
    env = dict(os.environ, FIRMWARE_ACCEL="tcg", LC_ALL="C.UTF-8", PYTHONDONTWRITEBYTECODE="1")
    env.pop("BUILD_DIR", None)
    env.pop("RUN_DIR", None)
    return env


# A block's cmake that configures or builds build/ itself takes the lock
# tools/run builds there under: two builds in one folder at once break each
# other ("Could not read from progress file."), and the documents' blocks
# run beside the tests, which boot through tools/run.
CMAKE_IN_BUILD = """cmake() {
  case " $* " in
    *" build "*) flock build/.run.lock cmake "$@" ;;
    *) command cmake "$@" ;;
  esac
}"""


def run_console(block, scratch):
    steps = [(scratch.mapped(command), [scratch.mapped(line) for line in expected], status)
             for command, expected, status in session(block.lines)]
    script = ["exec 2>&1", "cd " + sh_quote(ROOT), CMAKE_IN_BUILD]
    for index, (command, _, _) in enumerate(steps):
        script += [f"printf '\\n@@docs-step {index}\\n'", command, f"printf '\\n@@docs-status {index} %d\\n' $?"]
    done = subprocess.run(["bash", "-c", "\n".join(script)], stdin=subprocess.DEVNULL, capture_output=True,
                          env=scratch.environment(), timeout=TIMEOUT)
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


def run_python(block, scratch):
    done = subprocess.run([sys.executable, "-"], input=scratch.mapped("\n".join(block.lines)).encode(), cwd=ROOT,
                          capture_output=True, env=scratch.environment(), timeout=TIMEOUT)
    if done.returncode != 0:
        return [f"python3 exited {done.returncode}\n" + done.stdout.decode() + done.stderr.decode()]
    return []


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def git_status():
    done = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=all"],
                          capture_output=True, text=True)
    return set(done.stdout.splitlines()) if done.returncode == 0 else None


def run_blocks(blocks, jobs):
    """Runs the blocks side by side, jobs at once (at most one a CPU this
    process may use), each after the block before it where it says so;
    prints a line as each starts and ends. Returns each block's failures."""
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    workers = max(1, min(jobs, cpus, len(blocks) or 1))
    done = {}
    lock = threading.Lock()
    started = time.monotonic()

    def say(text):
        with lock:
            print(f"[{time.monotonic() - started:6.1f}s] {text}", flush=True)

    def one(block):
        say(f"start {block.where()} ({block.language})")
        scratch = Scratch(block)
        start = time.monotonic()
        try:
            failures = run_console(block, scratch) if block.language == "console" else run_python(block, scratch)
        except subprocess.TimeoutExpired:
            failures = [f"did not end within {TIMEOUT} s"]
        seconds = time.monotonic() - start
        text = f"{'FAIL' if failures else 'ok  '} {block.where()} ({block.language}, {seconds:.1f}s)"
        for failure in failures:
            text += "\n  " + failure.replace("\n", "\n  ")
        if failures:
            text += f"\n  its scratch folder is kept: {os.path.relpath(scratch.folder, ROOT)}"
        else:
            scratch.remove()
        say(text)
        done[block] = failures
        return failures

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {}
        for index, block in enumerate(blocks):
            # A block that waits is queued once the one it waits for is done,
            # so no worker sits idle on it while others could run.
            if block.after and index > 0:
                futures[block] = _chained(pool, futures[blocks[index - 1]], one, block)
            else:
                futures[block] = pool.submit(one, block)
        concurrent.futures.wait(list(futures.values()))
    return done


def _chained(pool, first, function, block):
    """A future for function(block), submitted to the pool once first is done."""
    result = concurrent.futures.Future()

    def go(_):
        try:
            inner = pool.submit(function, block)
        except RuntimeError as why:  # the pool is shutting down
            result.set_exception(why)
            return
        inner.add_done_callback(lambda f: result.set_exception(f.exception()) if f.exception()
                                else result.set_result(f.result()))

    first.add_done_callback(go)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="the build folder this test belongs to; must be the root's build/")
    parser.add_argument("--list", action="store_true", help="list the blocks and what happens to each")
    parser.add_argument("--jobs", type=int, default=4, help="blocks run at once, at most one a CPU (default 4)")
    parser.add_argument("--documents", nargs="+", metavar="DOCUMENT",
                        help="with --list: the documents the tests run, which must be README.md and docs/*.md")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    every = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    files = [os.path.abspath(f) for f in args.files] or every

    blocks, problems = [], []
    if args.documents:
        tested = {os.path.normpath(os.path.join(ROOT, name)) for name in args.documents}
        for path in every:
            if path not in tested:
                problems.append(f"{os.path.relpath(path, ROOT)}: no docs test runs its commands "
                                "(test/docs/CMakeLists.txt, DOCS_DOCUMENTS)")
    for path in files:
        found, wrong = read_blocks(path)
        blocks += found
        problems += wrong
    for problem in problems:
        print(problem)
    if args.list:
        for block in blocks:
            what = ("not run: " + block.reason) if block.reason else \
                ("run" + (", after the block above" if block.after else "") if block.runs() else "shown")
            print(f"{block.where()}: {block.language}: {what}")
        return 1 if problems else 0
    if problems:
        return 1
    if args.build and os.path.realpath(args.build) != os.path.realpath(os.path.join(ROOT, "build")):
        print(f"the documents' commands use build/; this build folder is {args.build}: skipped")
        return 77

    before = git_status()
    runnable = [block for block in blocks if block.runs()]
    shown = len(blocks) - len(runnable)
    results = run_blocks(runnable, args.jobs)
    ran, failed = len(runnable), sum(1 for failures in results.values() if failures)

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
