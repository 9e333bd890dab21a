#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's own instructions per load, counted with callgrind on the host
# bench, with breakdowns.
#
#   benchmarks/instructions/run.sh BUILD_DIR
#
# Counts the instructions executed between entry to and return from
# DriverEntryPoint that belong to code in driver/, records/ and include/; the
# bench's fake services, libc and the dynamic linker they call into are left
# out. The figure is for the driver built as the image is, -Os -flto; the
# breakdown by routine comes from a -Os build without LTO, whose routines are
# not merged into the entry point. Exits 1 when the figure is over the budget,
# 2 when it cannot be measured.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
build="${1:?usage: run.sh BUILD_DIR}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
programs="$build/benchmarks/instructions"
budget=1500

for tool in valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "error: $tool not found (Debian package valgrind)" >&2; exit 2; }
done
for program in instructions_load instructions_load_lto; do
  [ -x "$programs/$program" ] ||
    { echo "error: $programs/$program is not built (cmake --build $build --target $program)" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# count PROGRAM WORLD: writes "Ir<TAB>file<TAB>function" lines of driver code
# to $work/PROGRAM-WORLD.txt.
count() {
  local out="$work/$1-$2"
  if ! valgrind --tool=callgrind --toggle-collect=DriverEntryPoint \
      --callgrind-out-file="$out.out" "$programs/$1" "$2" >"$out.log" 2>&1; then
    cat "$out.log" >&2
    echo "error: $1 $2 failed under callgrind" >&2
    exit 2
  fi
  # From /, so the annotation names files by their absolute paths.
  (cd / && callgrind_annotate --inclusive=no --threshold=100 --auto=no "$out.out") |
    awk -v root="$root/" '
      /^ *[0-9][0-9,]* \( *[0-9.]+%\) +\// {
        ir = $1; gsub(",", "", ir)
        rest = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", rest)
        file = substr(rest, 1, index(rest, ":") - 1)
        fn = substr(rest, index(rest, ":") + 1); sub(/ \[[^]]*\]$/, "", fn)
        if (index(file, root) != 1) next
        file = substr(file, length(root) + 1)
        if (file ~ /^(driver|records|include)\//) printf "%d\t%s\t%s\n", ir, file, fn
      }' >"$out.txt"
}

total() { awk -F'\t' '{ n += $1 } END { print n + 0 }' "$work/$1.txt"; }
# by COLUMNS...: sums Ir over the given columns (2 file, 3 function), largest first.
by() {
  local counts="$work/$1.txt"; shift
  awk -F'\t' -v cols="$*" '
    BEGIN { k = split(cols, c, " ") }
    { key = $(c[1]); for (i = 2; i <= k; i++) key = key ":" $(c[i]); sum[key] += $1 }
    END { for (key in sum) printf "%8d  %s\n", sum[key], key }' "$counts" | sort -rn
}
grouped() {
  local n="$1" out=""
  while [ ${#n} -gt 3 ]; do out=",${n: -3}$out"; n="${n:0:${#n}-3}"; done
  echo "$n$out"
}

count instructions_load_lto rich
count instructions_load_lto leaf0-vendor
count instructions_load rich
figure="$(total instructions_load_lto-rich)"
fallback="$(total instructions_load_lto-leaf0-vendor)"
unmerged="$(total instructions_load-rich)"

echo "Driver instructions per load: $(grouped "$figure") (budget $(grouped "$budget"))"
echo "  callgrind Ir inside DriverEntryPoint, of code in driver/, records/ and include/ only;"
echo "  driver built -Os -flto as the image, for the host (x86-64, bench's default rich world)"
echo
echo "By source file and the function it was merged into:"
by instructions_load_lto-rich 2 3
echo
echo "By routine, -Os without LTO (not budgeted): $(grouped "$unmerged")"
by instructions_load-rich 3
echo
echo "With the vendor only in CPUID leaf 0, leaf 0x80000000 empty (-Os -flto, not budgeted): $(grouped "$fallback")"
l3=0
if [ -x "$programs/instructions_load_l3" ]; then
  count instructions_load_l3 rich-l3
  l3="$(total instructions_load_l3-rich-l3)"
  echo
  echo "The L3 image's driver instructions per load: $(grouped "$l3") (budget $(grouped "$budget"))"
  echo "  PROCESSOR_SMBIOS_L3, -Os -flto, the rich world's level-3 record too"
fi

if [ "$figure" -eq 0 ]; then
  echo "error: no driver instructions counted; is DriverEntryPoint still the entry point's name?" >&2
  exit 2
fi
if [ "$figure" -gt "$budget" ] || [ "$l3" -gt "$budget" ]; then
  echo "OVER BUDGET: $(grouped "$figure") (the L3 image's $(grouped "$l3")) > $(grouped "$budget") driver" \
       "instructions per load" >&2
  exit 1
fi
