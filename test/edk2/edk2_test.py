# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II tests: the kit built and checked by EDK II itself, in an edk2 tree:
Debian 12's or Debian 13's edk2 source (tools/lib/edk2.py fetches each into
a cache, with its BaseTools), or a tree of the user's.

    edk2_test.py --build DIR --work DIR [--tree TREE] [--toolchain TAG] SCENARIO [VARIANT]
      fetch
      build TARGET          (DEBUG, RELEASE)
      boot TARGET-VARIANT   (static, vm)
      package TARGET        ProcessorSmbiosPkg.dsc
      gates                 CRLF, file headers, the DSC's completeness, PatchCheck
      failures, volinfo, genfv
      ovmf VARIANT          (static, vm; opt-in)

TREE is debian12 (the default), debian13, or the path of an edk2 tree;
TAG the toolchain tag (default: the newest the Debian tree has, GCC5 on
2022.11 and GCC on 2025.02; GCC for a tree given by path).

build lays out a fresh workspace in --work as the docs tell a platform team
to: the package as the project's install writes it (cmake --install,
install/ProcessorSmbiosPkg/ with the driver's images beside their INFs) and
the platform's own package (platform/MyPlatformPkg/: the DSC and FDF of
test/edk2/MyPlatformPkg/ with the docs' marked blocks in them, which name
the modules by their package paths), both on PACKAGES_PATH, and builds it
for X64 at -Werror. boot places the .ffs files GenFfs wrote for one volume
into Debian's OVMF with tools/flash and boots it. package builds the
installed package's own DSC. volinfo has VolInfo read every kind of flash
tools/flash writes; genfv has GenFv take every build/*.ffs. ovmf builds OVMF
itself with the docs' lines (Debian's way: -DSECURE_BOOT_ENABLE=TRUE
-DFD_SIZE_4MB) and boots it.

The boot scenarios read the build's workspace, --workspace (default: the
build scenario's --work beside theirs, TARGET/). Exits 77 (skipped) when the
package registry cannot be reached and no tree is cached.
"""

import ast
import concurrent.futures
import fnmatch
import glob
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import harness  # noqa: E402
from harness import SOURCE, Skipped, ovmf  # noqa: E402
import edk2  # noqa: E402  (tools/lib, on the path through harness)
import ovmf_flash  # noqa: E402
import pi_firmware as pi  # noqa: E402

DOCS = os.path.join(SOURCE, "docs")
TEMPLATES = os.path.join(HERE, "MyPlatformPkg")
MODULES = ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe", "CpuidProcessorInfoDxe")
DRIVER = "ProcessorSmbiosDxe"
# The driver's binary modules in the installed package: folder, and the
# build's image that goes beside the INF.
BINARY_MODULES = {"ProcessorSmbiosDxe": "ProcessorSmbiosDxe.efi", "ProcessorSmbiosDxeL3": "l3/ProcessorSmbiosDxe.efi"}
PACKAGE = "ProcessorSmbiosPkg"
TARGETS = ("DEBUG", "RELEASE")
# Which of the test platform's volumes holds each variant's files.
VOLUMES = {"static": "DXEFV", "vm": "VMDXEFV"}
VARIANT_MODULES = {"static": ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe", DRIVER),
                   "vm": ("SmbiosTableAdapterDxe", "CpuidProcessorInfoDxe", DRIVER)}
# Threads of one test-platform build: two run side by side in the default run,
# beside other tests.
BUILD_JOBS = int(os.environ.get("EDK2_JOBS") or 3)
# The OVMF build, as Debian's rules build OVMF_CODE_4M.fd.
OVMF_DEFINES = ("SECURE_BOOT_ENABLE=TRUE", "FD_SIZE_4MB")
# The line of OVMF's FDF after which the docs put the lines: its SMBIOS producer.
OVMF_SMBIOS_PRODUCER = "INF  OvmfPkg/SmbiosPlatformDxe/SmbiosPlatformDxe.inf"
# What binutils 2.40 says of every image EDK II 2022.11 and 2025.02 link
# (OVMF's too): BaseLib's NASM objects carry no stack note, and the ELF that
# GenFw converts has one RWX segment. Nothing of the modules' own.
LINKER_NOTES = re.compile(r"^/usr/bin/ld: warning: .*(missing \.note\.GNU-stack section implies executable stack|"
                          r"has a LOAD segment with RWX permissions)")
MARK = re.compile(r"^<!-- edk2: ([a-z-]+) -->$")


# The docs' blocks.

def docs_block(name, block):
    """The lines of the fenced block that docs/NAME marks with
    <!-- edk2: BLOCK -->, on the line before its fence."""
    path = os.path.join(DOCS, name)
    with open(path) as text:
        lines = text.read().split("\n")
    found = []
    for index, line in enumerate(lines):
        mark = MARK.match(line.strip())
        if mark and mark[1] == block:
            if index + 1 >= len(lines) or not lines[index + 1].startswith("```"):
                raise harness.Failed(f"docs/{name}: the mark {block} is not right before a fence")
            end = lines.index(lines[index + 1][:3], index + 2)
            found.append(lines[index + 2:end])
    if len(found) != 1:
        raise harness.Failed(f"docs/{name} marks {len(found)} blocks {block}, not one")
    return found[0]


DOCS_LINE = re.compile(r"^#!docs (\S+) (\S+)$")
SECTION = re.compile(r"^\s*\[([^\]]+)\]")


def render(template):
    """The template's text with each #!docs line replaced by the docs'
    block, less INF lines the same section already has (both docs list the
    adapter and the driver)."""
    out, seen, section = [], {}, None
    with open(template) as text:
        for line in text.read().split("\n"):
            wanted = DOCS_LINE.match(line.strip())
            for added in (docs_block(*wanted.groups()) if wanted else [line]):
                header = SECTION.match(added)
                if header:
                    section = header[1].strip().upper()
                key = (section, added.strip())
                if wanted and ".inf" in added.lower() and key in seen:
                    continue
                seen[key] = True
                out.append(added)
    return "\n".join(out)


# The workspace.

def install(run, prefix):
    """The package as cmake --install writes it, in prefix/ProcessorSmbiosPkg,
    checked complete: every binary INF with its image and expression."""
    shutil.rmtree(prefix, ignore_errors=True)
    done = subprocess.run(["cmake", "--install", run.build, "--prefix", prefix], capture_output=True, text=True)
    run.equal((done.returncode, done.stderr.strip()), (0, ""), "cmake --install")
    kit = os.path.join(prefix, PACKAGE)
    for folder, image in BINARY_MODULES.items():
        for built, name in ((image, DRIVER + ".efi"), (DRIVER + ".depex", DRIVER + ".depex")):
            with open(run.image(built), "rb") as want, open(os.path.join(kit, folder, name), "rb") as got:
                run.equal(got.read() == want.read(), True, f"the installed {folder}/{name} is build/{built}")
    return kit


def lay_out(run, workspace):
    """A fresh workspace as the docs lay it out: the installed package and
    the platform's own package, which holds only its DSC, FDF and .dec.
    Returns the packages' folders, for PACKAGES_PATH."""
    for stale in ("install", "platform", "Build"):
        shutil.rmtree(os.path.join(workspace, stale), ignore_errors=True)
    install(run, os.path.join(workspace, "install"))
    platform = os.path.join(workspace, "platform", "MyPlatformPkg")
    os.makedirs(platform)
    shutil.copyfile(os.path.join(TEMPLATES, "MyPlatformPkg.dec"), os.path.join(platform, "MyPlatformPkg.dec"))
    for name in ("MyPlatformPkg.dsc", "MyPlatformPkg.fdf"):
        with open(os.path.join(platform, name), "w") as out:
            out.write(render(os.path.join(TEMPLATES, name)))
    return [os.path.dirname(platform), os.path.join(workspace, "install")]


def tree(run):
    given = run.args.tree
    try:
        if given in edk2.RELEASES:
            root, times = edk2.tree(release=given)
        else:
            root, times = edk2.given_tree(os.path.abspath(given))
    except edk2.Unreachable as why:
        raise Skipped(f"the package registry cannot be reached and no EDK II tree is cached ({why})")
    for step, seconds in times.items():
        print(f"edk2: {step} took {seconds:.1f}s", flush=True)
    return root


def toolchain(run):
    return run.args.toolchain or edk2.RELEASES.get(run.args.tree, (None, "GCC"))[1]


def build_in(run, root, workspace, packages, platform, target, log, **options):
    """edk2.build with this run's toolchain; a failure fails the test."""
    try:
        return edk2.build(root, workspace, packages, platform, target, log, toolchain=toolchain(run), **options)
    except edk2.BuildFailed as error:
        raise harness.Failed(str(error))


def build_warnings(log):
    with open(log, errors="replace") as text:
        return [line for line in text.read().splitlines()
                if re.search(r"\bwarning\b", line, re.I) and not LINKER_NOTES.search(line)]


def build_output(run, workspace, target, platform="MyPlatform"):
    return os.path.join(workspace, "Build", platform, f"{target}_{toolchain(run)}")


def workspace_of(run, target):
    return run.args.workspace or os.path.join(os.path.dirname(run.work), target)


def genffs_files(output, volume):
    """The .ffs files GenFfs wrote for the volume's files, by UI name, in
    the volume's order."""
    with open(os.path.join(output, "FV", f"{volume}.Fv"), "rb") as source:
        files = pi.parse_volume(source.read()).files()
    found = {}
    for item in files:
        if item.kind == pi.FV_FILETYPE_FFS_PAD:
            continue
        paths = glob.glob(os.path.join(output, "FV", "Ffs", f"{item.name}*", f"{item.name}.ffs"))
        found[item.ui_name] = (item, paths[0] if len(paths) == 1 else None)
    return found


# Scenarios.

def scenario_fetch(run, _):
    root = tree(run)
    for name in ("GenFfs", "GenFv", "GenFw", "GenSec", "VolInfo", "LzmaCompress"):
        run.expect(os.access(edk2.tool(root, name), os.X_OK), f"BaseTools has no {name}")
    print(f"edk2: tree {root}")


def scenario_unreachable(run, _):
    """The fetch with every apt download method missing, as on a machine
    that cannot reach the registry, and an empty cache: skipped, said in
    one line."""
    tools = os.path.join(run.work, "bin")
    os.makedirs(tools, exist_ok=True)
    for program in ("apt-get", "apt-cache"):
        real = shutil.which(program)
        path = os.path.join(tools, program)
        with open(path, "w") as wrapper:
            wrapper.write(f'#!/bin/sh\nexec {real} -o Dir::Bin::Methods=/nonexistent "$@"\n')
        os.chmod(path, 0o755)
    cache = os.path.join(run.work, "empty-cache")
    shutil.rmtree(cache, ignore_errors=True)
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--build", run.build,
                            "--work", os.path.join(run.work, "child"), "fetch"], capture_output=True, text=True,
                           env=dict(os.environ, XDG_CACHE_HOME=cache,
                                    PATH=tools + os.pathsep + os.environ.get("PATH", "")))
    print(child.stdout + child.stderr, end="")
    run.equal(child.returncode, harness.SKIPPED, "the fetch's exit status")
    said = [line for line in child.stdout.splitlines() if line.startswith("skipped: ")]
    run.expect(len(said) == 1 and "the package registry cannot be reached" in said[0],
               "the fetch did not say why in one line")


def scenario_build(run, target):
    run.expect(target in TARGETS, f"no target {target}: {', '.join(TARGETS)}")
    root = tree(run)
    workspace = run.work
    packages = lay_out(run, workspace)
    log = os.path.join(workspace, "build.log")
    seconds = build_in(run, root, workspace, packages, "MyPlatformPkg/MyPlatformPkg.dsc", target, log,
                       jobs=BUILD_JOBS)
    print(f"edk2: {target} build of MyPlatformPkg ({toolchain(run)}) took {seconds:.1f}s", flush=True)
    run.equal(build_warnings(log)[:5], [], "warnings in the build's log")

    output = build_output(run, workspace, target)
    for module in MODULES:
        image = os.path.join(output, edk2.ARCH, f"{module}.efi")
        run.expect(os.path.exists(image), f"the build wrote no {module}.efi")
        print(f"edk2: {target} {module}.efi {os.path.getsize(image)} bytes", flush=True)
    for variant, volume in VOLUMES.items():
        files = genffs_files(output, volume)
        run.equal(sorted(files), sorted(VARIANT_MODULES[variant]), f"the files of {volume} by UI name")
        for name, (item, path) in files.items():
            run.expect(path is not None, f"no GenFfs file of {name} under FV/Ffs")
            with open(path, "rb") as source:
                raw = source.read()
            run.equal(raw[23], pi.VALID_FILE_STATE, f"{name}: the State GenFfs writes")
            run.equal(raw[:23] + raw[24:], item.raw[:23] + item.raw[24:], f"{name}: GenFfs's file in {volume}")
            sections = [s.kind for s in item.sections()]
            run.expect(sections[:2] == [pi.SECTION_DXE_DEPEX, pi.SECTION_PE32], f"{name}: sections {sections}")
        # The driver's file carries the build's own expression and image.
        driver = files[DRIVER][0]
        for kind, suffix in ((pi.SECTION_DXE_DEPEX, ".depex"), (pi.SECTION_PE32, ".efi")):
            with open(run.image(DRIVER + suffix), "rb") as source:
                run.equal(driver.section(kind).data, source.read(), f"{volume}: the driver's {suffix} section")


def scenario_package(run, target):
    """The installed package's own DSC, ProcessorSmbiosPkg.dsc, builds every
    module of it (the binary ones too) with no warning."""
    run.expect(target in TARGETS, f"no target {target}: {', '.join(TARGETS)}")
    root = tree(run)
    workspace = run.work
    for stale in ("install", "Build"):
        shutil.rmtree(os.path.join(workspace, stale), ignore_errors=True)
    kit = install(run, os.path.join(workspace, "install"))
    log = os.path.join(workspace, "build.log")
    seconds = build_in(run, root, workspace, [os.path.dirname(kit)], f"{PACKAGE}/{PACKAGE}.dsc", target, log,
                       jobs=BUILD_JOBS)
    print(f"edk2: {target} build of {PACKAGE}.dsc ({toolchain(run)}) took {seconds:.1f}s", flush=True)
    run.equal(build_warnings(log)[:5], [], "warnings in the build's log")
    output = os.path.join(build_output(run, workspace, target, PACKAGE), edk2.ARCH)
    built = sorted(os.path.basename(path)[:-4] for path in glob.glob(os.path.join(output, "*.efi")))
    run.equal(built, sorted(MODULES), "the C modules' images")
    for folder in BINARY_MODULES:
        run.expect(os.path.isdir(os.path.join(output, PACKAGE, folder, folder, "OUTPUT")),
                   f"the build took no {folder}.inf")


# Package files that other work is changing, left out of the checks on line
# endings, headers and PatchCheck until they are in EDK II's form: none now.
PENDING = ()
PACKAGE_SOURCE = os.path.join(SOURCE, PACKAGE)
COPYRIGHT = re.compile(r"^Copyright \(c\) \d{4}(?: - \d{4})?, .+\. All rights reserved\.<BR>$")
SPDX = "SPDX-License-Identifier: BSD-2-Clause-Patent"


def package_files():
    """The package's files, by path from the package's folder: (checked,
    pending)."""
    found = sorted(os.path.relpath(os.path.join(folder, name), PACKAGE_SOURCE)
                   for folder, _, names in os.walk(PACKAGE_SOURCE) for name in names)
    pending = {path for pattern in PENDING for path in fnmatch.filter(found, pattern)}
    return [path for path in found if path not in pending], sorted(pending)


def header_problems(path, text):
    """What departs from EDK II's file header in a file's first comment:
    "@file", the abstract, a description, the Copyright line, then the SPDX
    line (.pytool/Plugin/UncrustifyCheck/default_file_header.txt)."""
    lines = text.split("\r\n")
    if path.endswith((".c", ".h")):
        opening, closing, prefix = "/** @file", "**/", ""
    else:
        opening, closing, prefix = "## @file", "##", "#"
    if lines[0] != opening or closing not in lines[1:]:
        return [f"does not open with {opening!r} ... {closing!r}"]
    body = [line[len(prefix):].strip() if line.startswith(prefix) else None
            for line in lines[1:lines.index(closing, 1)]]
    if None in body:
        return [f"a header line without {prefix!r}"]
    paragraphs, current = [], []
    for line in body + [""]:
        if line:
            current.append(line)
        elif current:
            paragraphs.append(current)
            current = []
    problems = []
    if len(paragraphs) < 3:
        return [f"{len(paragraphs)} paragraphs in the header, not the abstract, a description and the notices"]
    last = paragraphs[-1]
    if len(last) < 2 or not all(COPYRIGHT.match(line) for line in last[:-1]) or last[-1] != SPDX:
        problems.append(f"the last paragraph is not the Copyright line then {SPDX!r}: {last}")
    for paragraph in paragraphs[:-1]:
        if any(line.startswith(("Copyright", "SPDX")) for line in paragraph):
            problems.append("a Copyright or SPDX line before the abstract and the description")
    if not paragraphs[0][-1].endswith("."):
        problems.append(f"the abstract does not end with a period: {paragraphs[0]}")
    return problems


def ci_settings(path):
    """A .ci.yaml as EDK II writes them: YAML in flow style, comments on
    lines of their own, which Python's literals read too (no YAML library
    needed)."""
    with open(path) as text:
        kept = [line for line in text.read().splitlines() if not line.lstrip().startswith("#")]
    return ast.literal_eval("\n".join(kept))


def dsc_components(path):
    """The INF paths of a DSC's [Components*] sections."""
    found, inside = set(), False
    with open(path) as text:
        for line in text:
            line = line.split("#", 1)[0].strip()
            if line.startswith("["):
                inside = line[1:].lower().startswith("components")
            elif inside and line.lower().endswith((".inf", ".inf {", ".inf{")):
                found.add(line.split()[0].rstrip("{"))
    return found


def scenario_gates(run, _):
    """What EDK II's gates check that runs here, on the package's files:
    CRLF line endings, EDK II's file header, and a DSC that lists every
    INF of the package (or a .ci.yaml that says why not)."""
    checked, pending = package_files()
    print(f"gates: {len(checked)} files checked, {len(pending)} pending: {', '.join(pending) or 'none'}")
    problems = []
    for path in checked:
        with open(os.path.join(PACKAGE_SOURCE, path), "rb") as source:
            raw = source.read()
        bare = raw.replace(b"\r\n", b"")
        if b"\n" in bare or b"\r" in bare or not raw.endswith(b"\r\n"):
            problems.append(f"{path}: not every line ends with CRLF")
            continue
        problems += [f"{path}: {problem}" for problem in header_problems(path, raw.decode("utf-8"))]
    settings = ci_settings(os.path.join(PACKAGE_SOURCE, f"{PACKAGE}.ci.yaml"))
    dsc = settings["DscCompleteCheck"]["DscPath"]
    listed = dsc_components(os.path.join(PACKAGE_SOURCE, dsc))
    ignored = set(settings["DscCompleteCheck"]["IgnoreInf"])
    infs = {f"{PACKAGE}/{path}" for path in checked + pending if path.endswith(".inf")}
    problems += [f"{dsc} does not list {inf}" for inf in sorted(infs - listed - ignored)]
    problems += [f"{dsc} lists {inf}, which the package does not hold" for inf in sorted(listed - infs)]
    run.equal(problems, [], "EDK II's gates on the package")


def scenario_patchcheck(run, _):
    """PatchCheck, from the tree, on a patch that adds the package's files
    (the pending ones left out) as a commit in EDK II's form would."""
    root = tree(run)
    checked, _ = package_files()
    repository = os.path.join(run.work, "repository")
    shutil.rmtree(repository, ignore_errors=True)
    for path in checked:
        os.makedirs(os.path.dirname(os.path.join(repository, PACKAGE, path)), exist_ok=True)
        shutil.copyfile(os.path.join(PACKAGE_SOURCE, path), os.path.join(repository, PACKAGE, path))
    author = ["-c", "user.name=ProcessorSmbiosDxe contributors", "-c", "user.email=contributors@example.org",
              "-c", "core.autocrlf=false"]
    message = (f"{PACKAGE}: add the package's files\n\nThe package's files in EDK II's form, as a platform "
               "takes them.\n\nSigned-off-by: ProcessorSmbiosDxe contributors <contributors@example.org>\n")
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", message],
                    ["format-patch", "-1", "-o", run.work]):
        done = subprocess.run(["git", *author, *command], cwd=repository, capture_output=True, text=True)
        run.equal((done.returncode, done.stderr.strip()), (0, ""), f"git {command[0]}")
    patch = done.stdout.strip()
    checked_by = subprocess.run([sys.executable, os.path.join(root, "BaseTools", "Scripts", "PatchCheck.py"), patch],
                                capture_output=True, text=True, cwd=run.work)
    print(checked_by.stdout + checked_by.stderr, end="")
    run.equal(checked_by.returncode, 0, f"PatchCheck on {patch} ({len(checked)} files)")


def failed_build(run, root, name, spoil):
    """The RELEASE build of a workspace that spoil(platform folder, package
    folder) broke: the failure's message, which must be short."""
    workspace = os.path.join(run.work, name)
    packages = lay_out(run, workspace)
    spoil(os.path.join(packages[0], "MyPlatformPkg"), os.path.join(packages[1], PACKAGE))
    log = os.path.join(workspace, "build.log")
    try:
        edk2.build(root, workspace, packages, "MyPlatformPkg/MyPlatformPkg.dsc", "RELEASE", log,
                   jobs=BUILD_JOBS, toolchain=toolchain(run))
    except edk2.BuildFailed as error:
        message = str(error)
        print(f"{name}:\n{message}", flush=True)
        with open(log) as text:
            logged = len(text.read().splitlines())
        run.expect(len(message.splitlines()) <= 16 < logged,
                   f"{name}: {len(message.splitlines())} lines said of a log of {logged}")
        run.expect(message.rstrip().endswith(log), f"{name}: the message does not name the log")
        return message
    raise harness.Failed(f"{name}: the build succeeded")


def scenario_failures(run, _):
    """A failed EDK II build says its first errors, not the whole log: a
    module with nothing worse than a warning (the build is at -Werror), and
    the FDF without the docs' binary rule block, which stops GenFds as the
    docs say."""
    root = tree(run)

    def warning(_, package):
        with open(os.path.join(package, "StaticProcessorInfoDxe", "StaticProcessorInfoDxe.c"), "a") as source:
            source.write("\nstatic int mUnusedOnPurpose;\n")

    message = failed_build(run, root, "warning", warning)
    run.expect(re.search(r"StaticProcessorInfoDxe\.c:\d+:\d+: error: .mUnusedOnPurpose. defined but not used "
                         r"\[-Werror=unused-variable\]", message), "the compiler's complaint is not among the lines")

    def no_rule(platform, _):
        fdf = os.path.join(platform, "MyPlatformPkg.fdf")
        with open(fdf) as text:
            lines = text.read().split("\n")
        rule = docs_block("platform.md", "fdf-rule")
        at = lines.index(rule[0])
        with open(fdf, "w") as out:
            out.write("\n".join(lines[:at] + lines[at + len(rule):]))

    message = failed_build(run, root, "no-binary-rule", no_rule)
    run.expect("F003" in message and "RULE.COMMON.DXE_DRIVER.BINARY" in message,
               "GenFds's complaint of the missing rule is not among the lines")


def scenario_boot(run, variant):
    target, _, kind = (variant or "").partition("-")
    run.expect(target in TARGETS and kind in VOLUMES, f"no variant {variant}: TARGET-static or TARGET-vm")
    output = build_output(run, workspace_of(run, target), target)
    run.expect(os.path.isdir(output), f"no EDK II build in {output}: run the build {target} scenario first")
    files = genffs_files(output, VOLUMES[kind])
    paths = [files[name][1] for name in VARIANT_MODULES[kind]]
    firmware = harness.flash_firmware(run, ovmf.PLAIN, *paths)
    name = f"edk2-{variant}"
    result = run.boot(name, harness.runner_only_disk(run, "disk"), harness.fresh_vars(run, firmware, name),
                      firmware=firmware)
    run.equal(result.debug_lines("boot: load"), [], "images the runner loaded from the disk")
    table = run.table(result)
    if kind == "static":
        harness.expect_kit_records(run, table)
    else:
        expect_vm_records(run, table)


def expect_vm_records(run, table):
    """The CPUID service's records on the boot's CPU: one processor record,
    the driver's, whose version is the CPU's brand string and whose links
    name the two cache records."""
    harness.expect_decodes_cleanly(run, table)
    processors = [s for s in table.structures.values() if s.type == 4]
    run.equal([p.string(p.formatted[0x04]) for p in processors], ["P0"],
              "processor records: the driver's alone, the hypervisor's removed")
    p0 = processors[0]
    run.equal(p0.string(p0.formatted[0x07]), harness.cpu_vendor(run, table.boot), "the record's manufacturer")
    for level in (1, 2):
        handle = int.from_bytes(p0.formatted[0x18 + 2 * level:0x1A + 2 * level], "little")
        cache = table.structures.get(handle)
        run.expect(cache is not None and cache.type == 7, f"P0's L{level} link {handle:#06x} names no cache record")
        run.equal(cache.string(cache.formatted[0x04]), f"L{level} CACHE", f"the L{level} record's designation")


def flash_kinds(run):
    """tools/flash's arguments for one flash of each kind it writes: its
    default files, --vm, the EDK II build's GenFfs files, and files in the
    other stand-alone form (State 0xF8) with one asking for 4 KiB data
    alignment."""
    forms = os.path.join(run.work, "forms")
    os.makedirs(forms, exist_ok=True)
    driver = pi.ffs_from_path(run.image(f"{DRIVER}.ffs"))
    platform = pi.ffs_from_path(run.image("TestPlatform.ffs"))
    pi.write_atomically(os.path.join(forms, "volume-form.ffs"), driver.bytes_for(1))
    pi.write_atomically(os.path.join(forms, "aligned.ffs"), pi.ffs_file_bytes(
        platform.name, platform.kind, [platform.raw[s.offset:s.end] for s in platform.sections()],
        platform.attributes | pi.alignment_attributes(4096), erase_polarity=1))
    release = build_output(run, workspace_of(run, "RELEASE"), "RELEASE")
    run.expect(os.path.isdir(release), f"no EDK II build in {release}: run the build RELEASE scenario first")
    files = genffs_files(release, VOLUMES["static"])
    return {"default": [], "vm": ["--vm"], "edk2": [files[name][1] for name in VARIANT_MODULES["static"]],
            "forms": [os.path.join(forms, name) for name in ("volume-form.ffs", "aligned.ffs")]}


# The GUID-defined sections VolInfo decodes, with the BaseTools program for
# each: OVMF's volumes are LZMA-compressed.
GUIDED_SECTION_TOOLS = "EE4E5898-3914-4259-9D6E-DC7BD79403CF LZMA LzmaCompress\n"


def volinfo(run, root, path):
    """VolInfo's report of the volume at the start of path, its status, and
    the lines where it complains. VolInfo reads its section tools from
    GuidedSectionTools.txt beside the image, and runs them from PATH."""
    with open(os.path.join(os.path.dirname(path), "GuidedSectionTools.txt"), "w") as out:
        out.write(GUIDED_SECTION_TOOLS)
    env = dict(os.environ, PATH=os.pathsep.join([os.path.dirname(edk2.tool(root, "VolInfo")),
                                                 os.environ.get("PATH", "")]))
    result = subprocess.run([edk2.tool(root, "VolInfo"), path], capture_output=True, text=True, errors="replace",
                            env=env, cwd=run.work)
    text = result.stdout + result.stderr
    problems = [line.strip() for line in text.splitlines() if re.search(r"\berror\b|invalid|bad ", line, re.I)]
    return result.returncode, text, problems


def expect_volinfo_reads(run, root, path, wanted):
    status, text, problems = volinfo(run, root, path)
    report = path + ".volinfo.txt"
    with open(report, "w") as out:
        out.write(text)
    run.equal((status, problems[:5]), (0, []), f"VolInfo on {path} (report {report})")
    for name in wanted:
        run.expect(str(name) in text.upper(), f"VolInfo lists no file {name} in {path} (report {report})")


def scenario_volinfo(run, _):
    """VolInfo, with LzmaCompress to open OVMF's compressed volume, reads
    every flash tools/flash writes and each file placed in it."""
    root = tree(run)

    def check(kind, arguments):
        folder = os.path.join(run.work, kind)
        os.makedirs(folder, exist_ok=True)
        out = os.path.join(folder, "OVMF_CODE_4M.fd")
        result = subprocess.run([os.path.join(SOURCE, "tools", "flash"), "--out", out, *arguments],
                                capture_output=True, text=True, env=dict(os.environ, BUILD_DIR=run.build))
        run.equal((result.returncode, result.stderr.strip()), (0, ""), f"tools/flash ({kind})")
        placed = [f.name for f in ovmf_flash.flash_from_path(out).dxe.files()]
        expect_volinfo_reads(run, root, out, placed)
        return f"volinfo: {kind}: {len(placed)} files in the DXE volume read"

    # Each flash is a compression and a decompression: side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for line in pool.map(lambda item: check(*item), flash_kinds(run).items()):
            print(line, flush=True)


def scenario_genfv(run, _):
    """GenFv takes every build/*.ffs into one volume of erase polarity 1,
    which VolInfo reads cleanly and which holds each file as it was."""
    root = tree(run)
    # build/*/ holds this build's own variants (debug/, l3/); a folder with a
    # CMakeCache.txt is another build (BUILD_DIR=build/uart tools/run, say),
    # written by whatever runs beside this test.
    paths = sorted(glob.glob(run.image("*.ffs")) +
                   [path for path in glob.glob(run.image("*/*.ffs"))
                    if not os.path.exists(os.path.join(os.path.dirname(path), "CMakeCache.txt"))])
    run.expect(len(paths) >= 6, f"build/*.ffs: {paths}")
    # A volume holds one file of a name: a debug file, or another build of
    # the test platform, shares its twin's GUID and goes in a volume of its
    # own.
    groups = []
    for path in paths:
        name = pi.ffs_from_path(path).name
        group = next((g for g in groups if name not in g), None)
        if group is None:
            group = {}
            groups.append(group)
        group[name] = path
    for number, held in enumerate(groups, 1):
        group, members = f"volume-{number}", list(held.values())
        inf = os.path.join(run.work, f"{group}.inf")
        out = os.path.join(run.work, f"{group}.fv")
        with open(inf, "w") as text:
            text.write("[options]\nEFI_BLOCK_SIZE = 0x1000\n[attributes]\nEFI_ERASE_POLARITY = 1\n"
                       "EFI_FVB2_ALIGNMENT_16 = TRUE\n[files]\n")
            text.writelines(f"EFI_FILE_NAME = {path}\n" for path in members)
        made = subprocess.run([edk2.tool(root, "GenFv"), "-i", inf, "-o", out], capture_output=True, text=True,
                              errors="replace", cwd=run.work)
        run.equal((made.returncode, edk2.first_errors(made.stdout + made.stderr, 5) if made.returncode else ""),
                  (0, ""), f"GenFv of {group} files {members}")
        inputs = [pi.ffs_from_path(path) for path in members]
        expect_volinfo_reads(run, root, out, [item.name for item in inputs])
        with open(out, "rb") as source:
            volume = pi.parse_volume(source.read())
        held = {item.name: item for item in volume.files()}
        for path, item in zip(members, inputs):
            run.expect(item.name in held, f"{path}: not a valid file of GenFv's volume")
            run.equal(held[item.name].bytes_for(0), item.bytes_for(0), f"{path} as GenFv's volume holds it")
        print(f"genfv: {group}: {len(members)} files", flush=True)


def ovmf_lines(root, packages, variant):
    """OvmfPkg copied into the platform's packages folder with the docs'
    lines in its DSC and FDF, as the docs say to add them."""
    copy = os.path.join(packages, "OvmfPkg")
    shutil.copytree(os.path.join(root, "OvmfPkg"), copy, symlinks=True)
    docs = {"static": "platform.md", "vm": "vm.md"}[variant]
    dsc = os.path.join(copy, "OvmfPkgX64.dsc")
    with open(dsc) as text:
        lines = text.read().rstrip("\n").split("\n")
    with open(dsc, "w") as out:
        out.write("\n".join(lines + [""] + docs_block(docs, "dsc-components")) + "\n")
    fdf = os.path.join(copy, "OvmfPkgX64.fdf")
    with open(fdf) as text:
        lines = text.read().rstrip("\n").split("\n")
    at = [index for index, line in enumerate(lines) if line.strip() == OVMF_SMBIOS_PRODUCER]
    if len(at) != 1:
        raise harness.Failed(f"OVMF's FDF has {len(at)} lines {OVMF_SMBIOS_PRODUCER!r}")
    lines[at[0] + 1:at[0] + 1] = docs_block(docs, "fdf-inf")
    if not any(line.strip().upper() == "[RULE.COMMON.DXE_DRIVER.BINARY]" for line in lines):
        lines += [""] + docs_block("platform.md", "fdf-rule")
    with open(fdf, "w") as out:
        out.write("\n".join(lines) + "\n")


def scenario_ovmf(run, variant):
    run.expect(variant in VOLUMES, f"no variant {variant}: static or vm")
    root = tree(run)
    workspace = run.work
    packages = lay_out(run, workspace)
    ovmf_lines(root, packages[0], variant)
    log = os.path.join(workspace, "ovmf-build.log")
    seconds = build_in(run, root, workspace, packages, "OvmfPkg/OvmfPkgX64.dsc", "RELEASE", log,
                       defines=OVMF_DEFINES, jobs=int(os.environ.get("EDK2_JOBS") or os.cpu_count() or 2))
    print(f"edk2: OVMF ({variant}) RELEASE build ({toolchain(run)}) took {seconds:.1f}s", flush=True)
    fv = os.path.join(build_output(run, workspace, "RELEASE", "OvmfX64"), "FV")
    firmware = ovmf.Firmware(os.path.join(fv, "OVMF_CODE.fd"), os.path.join(fv, "OVMF_VARS.fd"), False)
    if variant == "static":
        name = "ovmf-static"
        result = run.boot(name, harness.runner_only_disk(run, "disk"), harness.fresh_vars(run, firmware, name),
                          firmware=firmware)
        run.equal(result.debug_lines("boot: load"), [], "images the runner loaded from the disk")
        harness.expect_kit_records(run, run.table(result))
        return
    # Linux's view, as the vm tests check it, on that OVMF.
    for case in ("skylake-client-1x2x2", "qemu64-1"):
        started = time.monotonic()
        checked = subprocess.run([sys.executable, os.path.join(SOURCE, "test", "vm", "vm_test.py"),
                                  "--build", run.build, "--work", os.path.join(run.work, case),
                                  "--code", firmware.code, "--vars", firmware.vars, "--default-image",
                                  "linux", case])
        run.equal(checked.returncode, 0, f"vm_test.py linux {case} on the OVMF built with the docs' lines")
        print(f"edk2: OVMF (vm) on {case}: Linux's view checked in {time.monotonic() - started:.0f}s", flush=True)


SCENARIOS = {"fetch": scenario_fetch, "unreachable": scenario_unreachable, "failures": scenario_failures,
             "build": scenario_build, "boot": scenario_boot, "package": scenario_package,
             "gates": scenario_gates, "patchcheck": scenario_patchcheck,
             "volinfo": scenario_volinfo, "genfv": scenario_genfv, "ovmf": scenario_ovmf}


def options(parser):
    parser.add_argument("--workspace", help="the build scenario's workspace (default: ../TARGET beside --work)")
    parser.add_argument("--tree", default="debian12",
                        help=f"{', '.join(edk2.RELEASES)} (Debian's edk2 source) or an edk2 tree's path")
    parser.add_argument("--toolchain", help="the toolchain tag (default: the tree's newest; GCC for a path)")


if __name__ == "__main__":
    sys.exit(harness.main(__doc__, SCENARIOS, options))
